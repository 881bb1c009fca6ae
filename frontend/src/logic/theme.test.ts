import { describe, expect, it } from 'vitest'
import { applyTheme, startTheme, themeForSwitch } from './theme'

describe('theme', () => {
  it.each([
    ['caldrix', true, 'caldrix'],
    ['caldrixDark', false, 'caldrixDark'],
    ['', true, 'caldrixDark'],
    ['', false, 'caldrix'],
    ['dracula', true, 'caldrixDark'],
    [undefined, false, 'caldrix'],
  ])('saved %j with a dark system %s starts as %s', (saved, dark, theme) => {
    expect(startTheme(saved, dark)).toBe(theme)
  })

  it.each([
    [true, 'caldrixDark'],
    [false, 'caldrix'],
  ])('dark switch %s selects %s', (on, theme) => {
    expect(themeForSwitch(on)).toBe(theme)
  })

  it('sets the attribute and the cache, and survives a refusing storage', () => {
    const attrs: Record<string, string> = {}
    const root = { setAttribute: (k: string, v: string) => (attrs[k] = v) } as unknown as HTMLElement
    const saved: Record<string, string> = {}
    applyTheme('caldrixDark', root, { setItem: (k: string, v: string) => (saved[k] = v) } as unknown as Storage)
    expect(attrs).toEqual({ 'data-theme': 'caldrixDark' })
    expect(saved).toEqual({ theme: 'caldrixDark' })
    const refusing = { setItem: () => { throw new Error('quota') } } as unknown as Storage
    expect(() => applyTheme('caldrix', root, refusing)).not.toThrow()
    expect(attrs['data-theme']).toBe('caldrix')
  })
})
