// Small presentation rules shared by several components.
import type { Capabilities, RequestEntry } from './types'

export type Severity = 'error' | 'warning' | 'success' | 'info'

export function toastStyle(type: string | undefined): Severity {
  switch (type) {
    case 'danger':
    case 'error':
      return 'error'
    case 'warning':
      return 'warning'
    case 'success':
      return 'success'
    default:
      return 'info'
  }
}

export function dialogSeverity(severity: string | undefined): Severity {
  return severity === 'error' || severity === 'warning' || severity === 'success' ? severity : 'info'
}

export function dialogHeading(severity: string | undefined): string {
  if (!severity) return 'Info'
  return severity.charAt(0).toUpperCase() + severity.slice(1)
}

/** The file-system layer that native mounts need on the client's system. */
function mountLayer(os: string | undefined): string {
  return !os || os === 'windows' ? 'WinFsp' : 'FUSE'
}

export interface Banner {
  tone: 'warning' | 'error'
  title: string
  reason: string
}

export function availabilityBanner(
  tab: 'webdav' | 'p2p',
  caps: Capabilities | null,
  p2pList: RequestEntry[],
): Banner | null {
  if (!caps) return null
  if (tab === 'webdav') {
    if (caps.sharedFolders !== false) return null
    if (caps.sharedFoldersFallback) {
      return {
        tone: 'warning',
        title: `Shared Folders running in legacy mode (network drive mapping): ${mountLayer(caps.os)} is not installed. Reinstall as administrator to enable native mounting.`,
        reason: caps.sharedFoldersReason ?? '',
      }
    }
    return { tone: 'error', title: 'Shared Folders is not available.', reason: caps.sharedFoldersReason ?? '' }
  }
  if (caps.nat !== false) return null
  const usesNat = p2pList.some((r) => r.items.some((i) => i.body.p2pMode === 'nat'))
  if (!usesNat) return null
  return { tone: 'warning', title: 'Trusted connection (NAT mode) is not available in this installation.', reason: caps.natReason ?? '' }
}

/** The remote side of a local proxy, with its port when one is set. */
export function proxyTarget(url: string | undefined, port: number | undefined): string {
  return port ? `${url ?? ''}:${port}` : url ?? ''
}

export function browserAddress(address: string): string {
  return /^[a-z][a-z0-9+.-]*:\/\//i.test(address) ? address : `http://${address}`
}

export function osDisplayName(os: string): string {
  const known: Record<string, string> = { windows: 'Windows', linux: 'Linux', darwin: 'macOS' }
  return known[os.toLowerCase()] ?? (os ? os.charAt(0).toUpperCase() + os.slice(1) : 'your system')
}

/** Log lines are shown one per row, so embedded line breaks become spaces. */
export function logRow(line: string): string {
  return line.replace(/\r?\n|\r/g, ' ')
}
