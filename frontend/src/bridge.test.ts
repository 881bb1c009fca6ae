import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest'

type Bridge = typeof import('./bridge')
let bridge: Bridge
const sent: any[] = []
const g = globalThis as any

beforeAll(async () => {
  g.window = g
  bridge = await import('./bridge')
})

afterEach(() => {
  sent.length = 0
  delete g.webkit
  delete g.__caldrixFakeBridge
})

const useFake = () => (g.__caldrixFakeBridge = { postMessage: (text: string) => sent.push(JSON.parse(text)) })
const receive = (msg: unknown) => g.__caldrixBridge.receive(msg)

describe('bridge', () => {
  it('sends calls with increasing ids and settles them by id', async () => {
    useFake()
    const a = bridge.call('GetAppInfo')
    const b = bridge.call('RemoveRequest', 'u', 'o')
    expect(sent).toEqual([
      { kind: 'call', id: expect.any(Number), method: 'GetAppInfo', args: [] },
      { kind: 'call', id: sent[0].id + 1, method: 'RemoveRequest', args: ['u', 'o'] },
    ])
    receive({ kind: 'result', id: 9999, ok: true, value: 'stray' })
    receive(JSON.stringify({ kind: 'result', id: sent[1].id, ok: false, error: 'autostart: denied' }))
    receive({ kind: 'result', id: sent[0].id, ok: true, value: { name: 'Caldrix Client' } })
    await expect(a).resolves.toEqual({ name: 'Caldrix Client' })
    await expect(b).rejects.toThrow('autostart: denied')
  })

  it('delivers app events with positional values and stops after unsubscribing', () => {
    const handler = vi.fn()
    const off = bridge.on('remove-request', handler)
    receive({ kind: 'event', name: 'remove-request', values: ['u', 'o', 'p2p'] })
    receive({ kind: 'event', name: 'other', values: [1] })
    off()
    receive({ kind: 'event', name: 'remove-request', values: ['u2'] })
    expect(handler.mock.calls).toEqual([['u', 'o', 'p2p']])
  })

  it('keeps delivering when one listener throws', () => {
    const after = vi.fn()
    const offs = [bridge.on('phase', () => { throw new Error('bad') }), bridge.on('phase', after)]
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => undefined)
    receive({ kind: 'event', name: 'phase', values: [2] })
    quiet.mockRestore()
    offs.forEach((off) => off())
    expect(after).toHaveBeenCalledWith(2)
  })

  it('emits to the app and to the page\'s own listeners', () => {
    useFake()
    const own = vi.fn()
    const off = bridge.on('alert', own)
    bridge.emit('alert', { type: 'success', msg: 'hi' })
    off()
    expect(sent).toEqual([{ kind: 'event', name: 'alert', values: [{ type: 'success', msg: 'hi' }] }])
    expect(own).toHaveBeenCalledWith({ type: 'success', msg: 'hi' })
  })

  it('prefers the web view handler over the fake one', () => {
    useFake()
    const native: string[] = []
    g.webkit = { messageHandlers: { caldrix: { postMessage: (t: string) => native.push(t) } } }
    bridge.emit('ui-ready')
    expect(native).toEqual([JSON.stringify({ kind: 'event', name: 'ui-ready', values: [] })])
    expect(sent).toEqual([])
  })

  it('rejects calls when there is no app to talk to', async () => {
    await expect(bridge.call('GetOS')).rejects.toThrow('bridge unavailable')
  })
})
