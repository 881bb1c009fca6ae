import type { FileError, ItemBody, ItemView, ListName, Lists, RequestEntry, RequestItem } from './types'
import { localTimeText } from './time'

export const LOG_LIMIT = 500

export interface Env {
  now: number
  /** Key for an item whose body carries no objId. */
  unknownKey?: () => string
}

export const emptyLists = (): Lists => ({ webdav: [], p2p: [] })

export function listOf(type: string | undefined): ListName {
  return type === 'p2p' ? 'p2p' : 'webdav'
}

function randomUnknownKey(): string {
  let s = ''
  for (let i = 0; i < 6; i++) s += Math.floor(Math.random() * 36).toString(36)
  return `unknown_${s}`
}

function keyFor(body: ItemBody, env: Env): string {
  return body.objId ? body.objId : (env.unknownKey ?? randomUnknownKey)()
}

const logLine = (env: Env, text: string) => `[${localTimeText(env.now)}] : ${text}`

function appendLog(log: string[], line: string): string[] {
  const next = log.length >= LOG_LIMIT ? log.slice(log.length - LOG_LIMIT + 1) : log.slice()
  next.push(line)
  return next
}

function freshBody(body: ItemBody | null | undefined, type: string): ItemBody {
  const copy: ItemBody = { ...(body ?? {}) }
  // Sync errors belong to the page, never to the pushed record.
  if (type === 'wdc') copy.fileErrorList = {}
  else delete copy.fileErrorList
  return copy
}

function newView(item: RequestItem, type: string, env: Env, log: string[]): ItemView {
  const body = freshBody(item.body, type)
  return { ...item, key: keyFor(body, env), status: item.status ?? 0, body, logQueue: log }
}

function withList(lists: Lists, name: ListName, entries: RequestEntry[]): Lists {
  return { ...lists, [name]: entries }
}

/** Returns the lists unchanged (same object) when the event is ignored. */
export function addRequest(lists: Lists, type: string, uuid: string, items: RequestItem[] | null | undefined, env: Env): Lists {
  if (!type || !uuid || !Array.isArray(items) || items.length === 0) return lists
  const name = listOf(type)
  const list = lists[name]
  const existing = list.find((r) => r.uuid === uuid)
  const entry: RequestEntry = existing ?? {
    uuid,
    type,
    items: items.map((it) => newView(it, type, env, [logLine(env, `Add new request for: ${it.body?.url ?? ''}`)])),
  }
  return withList(lists, name, [entry, ...list.filter((r) => r !== existing)])
}

export function updateRequest(
  lists: Lists,
  type: string,
  uuid: string,
  items: RequestItem[] | null | undefined,
  message: string | undefined,
  objId: string | undefined,
  env: Env,
): Lists {
  const name = listOf(type)
  const list = lists[name]
  const entry = list.find((r) => r.uuid === uuid)
  if (!entry) return lists

  const views = entry.items.slice()
  for (const pushed of items ?? []) {
    const pushedObjId = pushed.body?.objId
    const at = pushedObjId ? views.findIndex((v) => v.body.objId === pushedObjId) : -1
    if (at < 0) {
      views.push(newView(pushed, entry.type, env, []))
      continue
    }
    const old = views[at]
    views[at] = {
      ...old,
      ...pushed,
      key: old.key,
      status: pushed.status ?? old.status,
      body: pushed.body ? freshBody(pushed.body, entry.type) : old.body,
      logQueue: old.logQueue,
    }
  }

  const line = logLine(env, message ?? '')
  const target = objId ? views.findIndex((v) => v.body.objId === objId) : -1
  const logged = views.map((v, i) => (target < 0 || i === target ? { ...v, logQueue: appendLog(v.logQueue, line) } : v))
  return withList(lists, name, list.map((r) => (r === entry ? { ...entry, items: logged } : r)))
}

export function recordFileError(lists: Lists, uuid: string, objId: string, path: string, message: string, env: Env): Lists {
  const entry = lists.webdav.find((r) => r.uuid === uuid)
  if (!entry) return lists
  const error: FileError = { fileName: path, message: message ?? '', time: env.now }
  const matches = objId ? entry.items.some((v) => v.body.objId === objId) : false
  const items = entry.items.map((v) =>
    !matches || v.body.objId === objId
      ? { ...v, body: { ...v.body, fileErrorList: { ...(v.body.fileErrorList ?? {}), [path]: error } } }
      : v,
  )
  return withList(lists, 'webdav', lists.webdav.map((r) => (r === entry ? { ...entry, items } : r)))
}

/** Drops one row of an item's sync errors; only the page forgets it. */
export function dismissFileError(lists: Lists, uuid: string, key: string, path: string): Lists {
  const entry = lists.webdav.find((r) => r.uuid === uuid)
  if (!entry) return lists
  const items = entry.items.map((v) => {
    if (v.key !== key || !v.body.fileErrorList?.[path]) return v
    const rest = { ...v.body.fileErrorList }
    delete rest[path]
    return { ...v, body: { ...v.body, fileErrorList: rest } }
  })
  return withList(lists, 'webdav', lists.webdav.map((r) => (r === entry ? { ...entry, items } : r)))
}

export function removeRequest(lists: Lists, uuid: string, objId: string | undefined, type: string | undefined): Lists {
  // The client names the type only when it really removed items; otherwise
  // it means the shared-folder list.
  const name: ListName = type === 'p2p' ? 'p2p' : 'webdav'
  const list = lists[name]
  const entry = list.find((r) => r.uuid === uuid)
  if (!entry) return lists
  if (!objId) return withList(lists, name, list.filter((r) => r !== entry))
  const items = entry.items.filter((v) => v.key !== objId)
  if (items.length === entry.items.length) return lists
  if (items.length === 0) return withList(lists, name, list.filter((r) => r !== entry))
  return withList(lists, name, list.map((r) => (r === entry ? { ...entry, items } : r)))
}

export function hasRequests(lists: Lists): boolean {
  return lists.webdav.length > 0 || lists.p2p.length > 0
}

/** File errors of one item, newest first. */
export function fileErrorsNewestFirst(body: ItemBody): FileError[] {
  return Object.values(body.fileErrorList ?? {}).sort((a, b) => b.time - a.time)
}
