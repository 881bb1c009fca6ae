// Shapes of what the client pushes to the page. Everything is optional on
// purpose: the page must survive partial or older records.

export interface ScheduleEntry {
  enable?: boolean | string
  daily?: boolean | string
  fromDate?: string
  toDate?: string
  fromTime?: string
  toTime?: string
  timeZone?: string
}

export interface FileError {
  fileName: string
  message: string
  /** Arrival time, epoch milliseconds. */
  time: number
}

export interface ItemBody {
  objId?: string
  name?: string
  url?: string
  port?: number
  description?: string
  originUrl?: string
  drivePath?: string
  socket?: string
  p2pMode?: string
  allowedIps?: string[] | null
  expiresAt?: string
  sessionTtlSec?: number
  scheduleList?: ScheduleEntry[] | null
  fileErrorList?: Record<string, FileError>
  [member: string]: unknown
}

export interface RequestItem {
  type?: string
  uuid?: string
  secret?: string
  status?: number
  isMaster?: boolean
  body?: ItemBody | null
  [member: string]: unknown
}

export interface ItemView extends RequestItem {
  /** The objId, or a generated "unknown_" key when the body has none. */
  key: string
  status: number
  body: ItemBody
  logQueue: string[]
  isVisible?: boolean
}

export interface RequestEntry {
  uuid: string
  type: string
  items: ItemView[]
}

export type ListName = 'webdav' | 'p2p'

export interface Lists {
  webdav: RequestEntry[]
  p2p: RequestEntry[]
}

export interface Capabilities {
  os?: string
  envType?: string
  nat?: boolean
  natReason?: string
  sharedFolders?: boolean
  sharedFoldersFallback?: boolean
  sharedFoldersReason?: string
  reduced?: boolean
}

export interface AppInfo {
  name: string
  version: string
  docs: string
  logPath: string
  eula: string
}

export interface Alert {
  type?: string
  msg?: string
}

export interface DialogData {
  title?: string
  message?: string
  okText?: string
  downloadUrl?: string
}
