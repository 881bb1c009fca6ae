export const Status = {
  NEW_REQUEST: 0,
  WAITING_SECRET: 1,
  WAITING_VALIDATION: 2,
  CONNECTING: 3,
  WARNING: 98,
  ERROR: 99,
  SUCCESS: 100,
} as const

export type BadgeTone = 'ghost' | 'neutral' | 'info' | 'primary' | 'warning' | 'error' | 'success'

const byType: Record<number, Record<string, string>> = {
  [Status.NEW_REQUEST]: {
    wdc: 'New mount request',
    p2p: 'New trusted connection',
    odc: 'New device check request',
    other: 'New connect request',
  },
  [Status.CONNECTING]: {
    wdc: 'Connecting drive',
    p2p: 'Creating trusted connection',
    odc: 'Checking device',
    other: 'Connecting',
  },
  [Status.SUCCESS]: {
    wdc: 'Drive connected',
    p2p: 'Trusted Connection established',
    odc: 'Device validated',
    other: 'Connected',
  },
}

const sameForAll: Record<number, string> = {
  [Status.WAITING_SECRET]: 'Waiting secret',
  [Status.WAITING_VALIDATION]: 'Waiting for secret validation',
  [Status.WARNING]: 'Warning',
  [Status.ERROR]: 'Error',
}

export function badgeText(status: number, type: string | undefined): string {
  const perType = byType[status]
  if (perType) return perType[type ?? ''] ?? perType.other
  return sameForAll[status] ?? 'Unknown status'
}

const tones: Record<number, BadgeTone> = {
  [Status.NEW_REQUEST]: 'ghost',
  [Status.WAITING_SECRET]: 'neutral',
  [Status.WAITING_VALIDATION]: 'info',
  [Status.CONNECTING]: 'primary',
  [Status.WARNING]: 'warning',
  [Status.ERROR]: 'error',
  [Status.SUCCESS]: 'success',
}

export function badgeTone(status: number): BadgeTone {
  return tones[status] ?? 'neutral'
}

export function isConnected(status: number): boolean {
  return status === Status.SUCCESS
}
