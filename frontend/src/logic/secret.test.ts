import { describe, expect, it, vi } from 'vitest'
import { copySecret, SECRET_COPIED, SECRET_NOT_COPIED, visibleSecret } from './secret'
import type { ItemView } from './types'

const view = (status: number, isMaster: boolean, secret: string): ItemView => ({
  key: `k${Math.random()}`,
  status,
  isMaster,
  secret,
  body: {},
  logQueue: [],
})

describe('secret box', () => {
  it.each<[string, ItemView[], string | null]>([
    ['new request', [view(0, true, 'S1')], null],
    ['waiting for the secret', [view(1, true, 'S1')], null],
    ['waiting for validation', [view(2, true, 'S1')], 'S1'],
    ['connecting', [view(3, true, 'S1')], 'S1'],
    ['warning', [view(98, true, 'S1')], null],
    ['error', [view(99, true, 'S1')], null],
    ['connected', [view(100, true, 'S1')], null],
    ['empty secret', [view(2, true, '')], null],
    ['no master item', [view(2, false, 'S1'), view(2, false, 'S2')], null],
    ['the first master decides', [view(2, false, 'S0'), view(2, true, 'S1'), view(2, true, 'S2')], 'S1'],
    ['a master that is not shown hides the others', [view(100, true, 'S1'), view(2, true, 'S2')], null],
  ])('%s', (_, items, expected) => {
    expect(visibleSecret(items)).toBe(expected)
  })

  it.each([
    ['the clipboard accepts', () => Promise.resolve(), { type: 'success', msg: SECRET_COPIED }, true],
    ['the clipboard refuses', () => Promise.reject(new Error('denied')), { type: 'danger', msg: SECRET_NOT_COPIED }, false],
  ])('copy when %s', async (_, write, alert, result) => {
    const emit = vi.fn()
    const writer = vi.fn(write)
    expect(await copySecret('S1', writer, emit)).toBe(result)
    expect(writer).toHaveBeenCalledWith('S1')
    expect(emit.mock.calls).toEqual([['alert', alert]])
  })

  it('uses the texts users are told to expect', () => {
    expect(SECRET_COPIED).toBe('Secret copied. Paste it in the browser to complete the request.')
    expect(SECRET_NOT_COPIED).toBe('Could not copy the secret. Please copy it manually.')
  })
})
