import { describe, expect, it } from 'vitest'
import { addRequest, emptyLists } from './lists'
import { applySearch } from './search'

const lists = [
  ['r1', [{ name: 'Finance', url: 'https://files/fin', description: '' }, { name: 'Archive', url: 'https://files/arch' }]],
  ['r2', [{ name: 'Wiki', url: 'https://wiki.corp', description: 'Team knowledge BASE' }]],
  ['r3', [{ name: 'Build', url: 'https://ci.corp' }]],
].reduce(
  (acc, [uuid, bodies], n) =>
    addRequest(acc, 'wdc', uuid as string, (bodies as object[]).map((body, i) => ({ body: { objId: `${n}-${i}`, ...body } })), { now: 0 }),
  emptyLists(),
).webdav

const shown = (text: string) =>
  applySearch(lists, text).map((r) => `${r.uuid}:${r.items.filter((i) => i.isVisible).map((i) => i.body.name)}`)

describe('search', () => {
  it.each([
    ['', ['r3:Build', 'r2:Wiki', 'r1:Finance,Archive']],
    ['fin', ['r1:Finance']],
    ['FIN', ['r1:Finance']],
    ['base', ['r2:Wiki']],
    ['.corp', ['r3:Build', 'r2:Wiki']],
    ['files/arch', ['r1:Archive']],
    ['nothing-matches', []],
  ])('%j shows %j', (text, expected) => {
    expect(shown(text)).toEqual(expected)
  })

  it('keeps hidden items of a shown card, marked invisible', () => {
    const [card] = applySearch(lists, 'fin')
    expect(card.items.map((i) => i.isVisible)).toEqual([true, false])
  })
})
