// Live figures of the cards, pushed by the client about every two seconds
// while the window shows ("item-details"): a forward's connections and bytes,
// a drive's files still waiting to upload, a trusted connection's link state,
// bytes and last handshake.

export interface ItemDetails {
  openConnections?: number
  bytesOut?: number
  bytesIn?: number
  /** Bytes per second since the previous figures, when there were some. */
  rateOut?: number
  rateIn?: number
  waitingFiles?: number
  uploadingFiles?: number
  /** A trusted connection whose stream is being redialled. */
  reconnecting?: boolean
  /** Lost streams a trusted connection brought back so far. */
  reconnects?: number
  /** Seconds since its last handshake; absent before the first. */
  handshakeAgeSec?: number
  /** Arrival time, epoch milliseconds. */
  at: number
}

export type DetailsMap = Record<string, ItemDetails>

/** More records than any window holds items: the rest are ignored. */
export const MAX_DETAIL_RECORDS = 256

export const detailsKey = (uuid: string, objId: string) => `${uuid}\u0000${objId}`

function count(value: unknown): number | undefined {
  return typeof value === 'number' && Number.isSafeInteger(value) && value >= 0 ? value : undefined
}

function rate(now: number, bytes: number | undefined, before: number | undefined, then: number | undefined): number | undefined {
  if (bytes === undefined || before === undefined || then === undefined || now <= then || bytes < before) return undefined
  return ((bytes - before) * 1000) / (now - then)
}

/**
 * The figures of one push. Each push names every item that has figures, so
 * items that are gone drop out; rates come from the previous push.
 */
export function nextDetails(previous: DetailsMap, pushed: unknown, now: number): DetailsMap {
  const next: DetailsMap = {}
  if (!Array.isArray(pushed)) return next
  for (const raw of pushed.slice(0, MAX_DETAIL_RECORDS)) {
    if (!raw || typeof raw !== 'object') continue
    const r = raw as Record<string, unknown>
    if (typeof r.uuid !== 'string' || typeof r.objId !== 'string' || !r.uuid || !r.objId) continue
    const key = detailsKey(r.uuid, r.objId)
    const before = previous[key]
    const d: ItemDetails = {
      openConnections: count(r.openConnections),
      bytesOut: count(r.bytesOut),
      bytesIn: count(r.bytesIn),
      waitingFiles: count(r.waitingFiles),
      uploadingFiles: count(r.uploadingFiles),
      reconnecting: typeof r.reconnecting === 'boolean' ? r.reconnecting : undefined,
      reconnects: count(r.reconnects),
      handshakeAgeSec: count(r.handshakeAgeSec),
      at: now,
    }
    d.rateOut = rate(now, d.bytesOut, before?.bytesOut, before?.at)
    d.rateIn = rate(now, d.bytesIn, before?.bytesIn, before?.at)
    next[key] = d
  }
  return next
}

const UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB']

/** "0 B", "999 B", "1.5 KiB", "12 MiB": three significant figures at most. */
export function bytesText(bytes: number): string {
  let value = Math.max(0, bytes)
  let unit = 0
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024
    unit++
  }
  if (unit === 0) return `${Math.round(value)} B`
  const shown = value < 10 ? value.toFixed(1) : String(Math.round(value))
  return `${shown} ${UNITS[unit]}`
}

export const rateText = (bytesPerSecond: number) => `${bytesText(bytesPerSecond)}/s`

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`

/** Bytes each way with their rates, each part led by " · "; "" for none. */
function trafficText(d: ItemDetails): string {
  const way = (arrow: string, bytes: number | undefined, perSecond: number | undefined) =>
    bytes === undefined ? '' : ` · ${arrow} ${bytesText(bytes)}${perSecond ? ` (${rateText(perSecond)})` : ''}`
  return way('↑', d.bytesOut, d.rateOut) + way('↓', d.bytesIn, d.rateIn)
}

/** A forward's line: connections, then bytes each way with their rates. */
export function forwardDetailsText(d: ItemDetails | undefined): string | null {
  if (!d || d.openConnections === undefined) return null
  const connections = d.openConnections === 0 ? 'No open connections' : plural(d.openConnections, 'connection', 'connections')
  return connections + trafficText(d)
}

/** "just now", "42 s ago", "5 min ago", "3 h ago". */
export function ageText(seconds: number): string {
  if (seconds < 1) return 'just now'
  if (seconds < 60) return `${Math.floor(seconds)} s ago`
  if (seconds < 3600) return `${Math.floor(seconds / 60)} min ago`
  return `${Math.floor(seconds / 3600)} h ago`
}

/**
 * A trusted connection's line: "Reconnecting…" while its stream is redialled,
 * else bytes each way with their rates and the last handshake; then how often
 * it reconnected, once it has.
 */
export function natDetailsText(d: ItemDetails | undefined): string | null {
  if (!d || d.reconnecting === undefined) return null
  const reconnected = d.reconnects ? ` · reconnected ${plural(d.reconnects, 'time', 'times')}` : ''
  if (d.reconnecting) return `Reconnecting…${reconnected}`
  const traffic = trafficText(d)
  if (!traffic) return `Connected${reconnected}`
  const handshake = d.handshakeAgeSec === undefined ? 'no handshake yet' : `handshake ${ageText(d.handshakeAgeSec)}`
  return `${traffic.slice(' · '.length)} · ${handshake}${reconnected}`
}

/** A drive's line: what still waits to go up to the share. */
export function driveDetailsText(d: ItemDetails | undefined): string | null {
  if (!d || d.waitingFiles === undefined) return null
  if (d.waitingFiles === 0) return 'All files uploaded'
  const uploading = d.uploadingFiles ? `, ${d.uploadingFiles} uploading now` : ''
  return `${plural(d.waitingFiles, 'file', 'files')} waiting to upload${uploading}`
}

/** What the removal question adds when files still wait, else null. */
export function removalWarning(d: ItemDetails | undefined): string | null {
  const n = d?.waitingFiles ?? 0
  if (n <= 0) return null
  return (
    `${n === 1 ? '1 file is' : `${n} files are`} still waiting to upload. Removing the drive waits up to 30 seconds ` +
    'for them; any left are kept and uploaded when the same share is mounted again.'
  )
}
