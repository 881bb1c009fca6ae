import { describe, expect, it } from 'vitest'
import { addRequest, emptyLists, LOG_LIMIT, recordFileError, removeRequest, updateRequest, type Env } from './lists'
import { reducer, initialState } from './store'
import type { Lists, RequestItem } from './types'

const env: Env = { now: Date.UTC(2025, 0, 15, 9, 30, 0) }
const item = (objId: string | undefined, extra: RequestItem = {}): RequestItem => ({
  type: 'wdc',
  uuid: 'u1',
  status: 1,
  ...extra,
  body: { objId, name: `name-${objId}`, url: `https://files/${objId}`, ...(extra.body ?? {}) },
})

/** Lists with one shared-folder request u1 (items a, b) and one trusted connection p1 (item n). */
function fixture(): Lists {
  let lists = addRequest(emptyLists(), 'wdc', 'u1', [item('a'), item('b')], env)
  lists = addRequest(lists, 'p2p', 'p1', [item('n', { type: 'p2p' })], env)
  return lists
}

const logOf = (lists: Lists, list: 'webdav' | 'p2p', uuid: string, key: string) =>
  lists[list].find((r) => r.uuid === uuid)!.items.find((i) => i.key === key)!.logQueue

describe('new-request', () => {
  it.each([
    ['empty type', '', 'u9', [item('x')]],
    ['empty uuid', 'wdc', '', [item('x')]],
    ['empty item list', 'wdc', 'u9', []],
    ['missing item list', 'wdc', 'u9', null],
  ])('ignores an event with %s', (_, type, uuid, items) => {
    const before = fixture()
    expect(addRequest(before, type as string, uuid as string, items as RequestItem[], env)).toBe(before)
  })

  it.each([
    ['wdc', 'webdav', true],
    ['p2p', 'p2p', false],
    ['odc', 'webdav', false],
  ] as const)('puts type %s first in the %s list', (type, list, hasFileErrors) => {
    const lists = addRequest(fixture(), type, 'new', [{ ...item('z'), type, status: undefined }], env)
    const [first] = lists[list]
    expect(first.uuid).toBe('new')
    const [view] = first.items
    expect(view.status).toBe(0)
    expect(view.key).toBe('z')
    expect(view.logQueue).toEqual([expect.stringMatching(/^\[\d\d:\d\d:\d\d\] : Add new request for: https:\/\/files\/z$/)])
    expect('fileErrorList' in view.body).toBe(hasFileErrors)
  })

  it('keys an item without objId as unknown_ plus six base-36 characters', () => {
    const lists = addRequest(emptyLists(), 'wdc', 'u', [{ body: { name: 'n' } }, { body: null }], env)
    const keys = lists.webdav[0].items.map((i) => i.key)
    for (const key of keys) expect(key).toMatch(/^unknown_[0-9a-z]{6}$/)
    expect(lists.webdav[0].items[1].logQueue[0]).toMatch(/Add new request for: $/)
  })

  it('keeps an already listed request unchanged but moves it first', () => {
    let lists = addRequest(emptyLists(), 'wdc', 'old', [item('a')], env)
    lists = addRequest(lists, 'wdc', 'other', [item('b')], env)
    const original = lists.webdav[1]
    const again = addRequest(lists, 'wdc', 'old', [item('c'), item('d')], env)
    expect(again.webdav.map((r) => r.uuid)).toEqual(['old', 'other'])
    expect(again.webdav[0]).toBe(original)
  })
})

describe('update-request', () => {
  it('ignores a uuid that its type list does not hold', () => {
    const before = fixture()
    expect(updateRequest(before, 'wdc', 'nope', [item('a')], 'm', 'a', env)).toBe(before)
    // p1 is a trusted connection: a "wdc" update must not reach it.
    expect(updateRequest(before, 'wdc', 'p1', [item('n')], 'm', 'n', env)).toBe(before)
  })

  it('replaces members and the whole body of a listed objId, keeping its log', () => {
    let lists = recordFileError(fixture(), 'u1', 'a', 'docs/x.txt', 'boom', env)
    const oldLog = logOf(lists, 'webdav', 'u1', 'a')
    lists = updateRequest(lists, 'wdc', 'u1', [{ status: 100, secret: 'S', body: { objId: 'a', drivePath: 'X:' } }], 'mounted', 'a', env)
    const view = lists.webdav[0].items[0]
    expect(view).toMatchObject({ status: 100, secret: 'S', key: 'a' })
    expect(view.body).toEqual({ objId: 'a', drivePath: 'X:', fileErrorList: {} })
    expect(view.logQueue).toEqual([...oldLog, expect.stringMatching(/\] : mounted$/)])
  })

  type Case = [string, RequestItem[], string | undefined, Record<string, number>]
  it.each<Case>([
    ['the objId of one item logs only there', [], 'b', { a: 1, b: 2 }],
    ['an empty objId logs to every item', [], '', { a: 2, b: 2 }],
    ['an objId matching no item logs to every item', [], 'zz', { a: 2, b: 2 }],
    ['an unknown pushed objId is added, then logged', [item('c')], 'c', { a: 1, b: 1, c: 1 }],
    ['an added item still gets a message whose objId matches none', [item('c')], 'zz', { a: 2, b: 2, c: 1 }],
  ])('%s', (_, pushed, objId, logLengths) => {
    const lists = updateRequest(fixture(), 'wdc', 'u1', pushed, 'msg', objId, env)
    const items = lists.webdav[0].items
    expect(Object.fromEntries(items.map((i) => [i.key, i.logQueue.length]))).toEqual(logLengths)
  })

  it(`keeps the last ${LOG_LIMIT} lines after 501 updates`, () => {
    let lists = fixture()
    for (let n = 1; n <= 501; n++) lists = updateRequest(lists, 'wdc', 'u1', [], `update ${n}`, 'a', env)
    const log = logOf(lists, 'webdav', 'u1', 'a')
    expect(log).toHaveLength(500)
    expect(log[0]).toMatch(/ : update 2$/)
    expect(log[499]).toMatch(/ : update 501$/)
  })
})

describe('webdav-error', () => {
  const errorPaths = (lists: Lists) =>
    Object.fromEntries(lists.webdav[0].items.map((i) => [i.key, Object.keys(i.body.fileErrorList ?? {})]))

  it.each([
    ['a listed objId records on that item only', 'a', { a: ['f.txt'], b: [] }],
    ['an empty objId records on every item', '', { a: ['f.txt'], b: ['f.txt'] }],
    ['an unlisted objId records on every item', 'zz', { a: ['f.txt'], b: ['f.txt'] }],
  ])('%s', (_, objId, expected) => {
    expect(errorPaths(recordFileError(fixture(), 'u1', objId, 'f.txt', 'denied', env))).toEqual(expected)
  })

  it('ignores requests outside the shared-folder list', () => {
    const before = fixture()
    expect(recordFileError(before, 'p1', 'n', 'f.txt', 'm', env)).toBe(before)
    expect(recordFileError(before, 'nope', 'a', 'f.txt', 'm', env)).toBe(before)
  })

  it('replaces an earlier error for the same path', () => {
    let lists = recordFileError(fixture(), 'u1', 'a', 'f.txt', 'first', env)
    lists = recordFileError(lists, 'u1', 'a', 'f.txt', 'second', { now: env.now + 5000 })
    expect(lists.webdav[0].items[0].body.fileErrorList).toEqual({
      'f.txt': { fileName: 'f.txt', message: 'second', time: env.now + 5000 },
    })
  })
})

describe('remove-request', () => {
  const uuids = (lists: Lists) => ({ webdav: lists.webdav.map((r) => `${r.uuid}:${r.items.map((i) => i.key)}`), p2p: lists.p2p.map((r) => `${r.uuid}:${r.items.map((i) => i.key)}`) })

  it.each([
    ['one item of a shared folder', 'u1', 'a', 'wdc', { webdav: ['u1:b'], p2p: ['p1:n'] }],
    ['a whole request by empty objId', 'u1', '', 'wdc', { webdav: [], p2p: ['p1:n'] }],
    ['a whole request without type', 'u1', '', undefined, { webdav: [], p2p: ['p1:n'] }],
    ['the last item, and with it the request', 'p1', 'n', 'p2p', { webdav: ['u1:a,b'], p2p: [] }],
    ['nothing for a trusted connection named without type', 'p1', 'n', undefined, { webdav: ['u1:a,b'], p2p: ['p1:n'] }],
    ['nothing for an unknown objId', 'u1', 'zz', 'wdc', { webdav: ['u1:a,b'], p2p: ['p1:n'] }],
    ['nothing for an unknown uuid', 'nope', '', 'wdc', { webdav: ['u1:a,b'], p2p: ['p1:n'] }],
  ])('removes %s', (_, uuid, objId, type, expected) => {
    expect(uuids(removeRequest(fixture(), uuid, objId, type))).toEqual(expected)
  })
})

describe('page reducer', () => {
  it('switches to the tab of a new request, but not for an ignored one', () => {
    let state = reducer(initialState(), { kind: 'new', type: 'p2p', uuid: 'p', items: [item('n')], now: env.now })
    expect(state.tab).toBe('p2p')
    state = reducer(state, { kind: 'tab', tab: 'webdav' })
    expect(reducer(state, { kind: 'new', type: 'p2p', uuid: 'p2', items: [], now: env.now }).tab).toBe('webdav')
  })

  it('drops a dismissed file error from the page only', () => {
    let state = reducer(initialState(), { kind: 'new', type: 'wdc', uuid: 'u', items: [item('a')], now: env.now })
    state = reducer(state, { kind: 'file-error', uuid: 'u', objId: 'a', path: 'p1', message: 'm', now: env.now })
    state = reducer(state, { kind: 'file-error', uuid: 'u', objId: 'a', path: 'p2', message: 'm', now: env.now })
    state = reducer(state, { kind: 'dismiss-file-error', uuid: 'u', key: 'a', path: 'p1' })
    expect(Object.keys(state.lists.webdav[0].items[0].body.fileErrorList!)).toEqual(['p2'])
  })
})
