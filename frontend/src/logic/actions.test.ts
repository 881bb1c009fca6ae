import { describe, expect, it, vi } from 'vitest'
import { requestRemoval, switchAutostart } from './actions'

/** A fake of the bound calls that fails the methods/argument counts listed. */
function fakeCall(failing: (method: string, args: unknown[]) => boolean) {
  return vi.fn((method: string, ...args: unknown[]) =>
    failing(method, args) ? Promise.reject(new Error('nope')) : Promise.resolve(undefined),
  )
}

describe('removing an entry', () => {
  it.each([
    ['succeeds at once', () => false, [['RemoveRequest', 'u', 'o']]],
    ['falls back to the whole request', (_: string, args: unknown[]) => args.length === 2, [['RemoveRequest', 'u', 'o'], ['RemoveRequest', 'u']]],
    ['gives up quietly when both fail', () => true, [['RemoveRequest', 'u', 'o'], ['RemoveRequest', 'u']]],
  ])('%s', async (_, failing, calls) => {
    const call = fakeCall(failing)
    await expect(requestRemoval(call, 'u', 'o')).resolves.toBeUndefined()
    expect(call.mock.calls).toEqual(calls)
  })
})

describe('autostart switch', () => {
  it.each([
    [true, false, false, 'EnableAutostart', true],
    [true, false, true, 'EnableAutostart', false],
    [false, true, false, 'DisableAutostart', false],
    [false, true, true, 'DisableAutostart', true],
  ])('wanted %s from %s (failing %s) calls %s and shows %s', async (wanted, previous, fails, method, shown) => {
    const call = fakeCall(() => fails)
    expect(await switchAutostart(call, wanted, previous)).toBe(shown)
    expect(call.mock.calls).toEqual([[method]])
  })
})
