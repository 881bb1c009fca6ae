import type { ListName, Lists, RequestItem } from './types'
import { addRequest, dismissFileError, emptyLists, listOf, recordFileError, removeRequest, updateRequest } from './lists'

export interface PageState {
  lists: Lists
  tab: ListName
}

export type Action =
  | { kind: 'new'; type: string; uuid: string; items: RequestItem[]; now: number }
  | { kind: 'update'; type: string; uuid: string; items: RequestItem[]; message?: string; objId?: string; now: number }
  | { kind: 'file-error'; uuid: string; objId: string; path: string; message: string; now: number }
  | { kind: 'remove'; uuid: string; objId?: string; type?: string }
  | { kind: 'dismiss-file-error'; uuid: string; key: string; path: string }
  | { kind: 'tab'; tab: ListName }

export const initialState = (): PageState => ({ lists: emptyLists(), tab: 'webdav' })

export function reducer(state: PageState, a: Action): PageState {
  switch (a.kind) {
    case 'new': {
      const lists = addRequest(state.lists, a.type, a.uuid, a.items, { now: a.now })
      // A new request brings its tab forward so the user sees its secret.
      return lists === state.lists ? state : { lists, tab: listOf(a.type) }
    }
    case 'update':
      return withLists(state, updateRequest(state.lists, a.type, a.uuid, a.items, a.message, a.objId, { now: a.now }))
    case 'file-error':
      return withLists(state, recordFileError(state.lists, a.uuid, a.objId, a.path, a.message, { now: a.now }))
    case 'remove':
      return withLists(state, removeRequest(state.lists, a.uuid, a.objId, a.type))
    case 'dismiss-file-error':
      return withLists(state, dismissFileError(state.lists, a.uuid, a.key, a.path))
    case 'tab':
      return state.tab === a.tab ? state : { ...state, tab: a.tab }
  }
}

function withLists(state: PageState, lists: Lists): PageState {
  return lists === state.lists ? state : { ...state, lists }
}
