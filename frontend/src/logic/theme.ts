export type Theme = 'caldrix' | 'caldrixDark'

export const THEME_KEY = 'theme'

export const isTheme = (v: unknown): v is Theme => v === 'caldrix' || v === 'caldrixDark'

/** The client's settings decide; without a choice there, the system's preference does. */
export function startTheme(saved: unknown, prefersDark: boolean): Theme {
  if (isTheme(saved)) return saved
  return prefersDark ? 'caldrixDark' : 'caldrix'
}

export function themeForSwitch(dark: boolean): Theme {
  return dark ? 'caldrixDark' : 'caldrix'
}

export function applyTheme(theme: Theme, root: HTMLElement = document.documentElement, storage: Storage | undefined = globalThis.localStorage): void {
  root.setAttribute('data-theme', theme)
  try {
    storage?.setItem(THEME_KEY, theme)
  } catch {
    // Storage can be disabled; the attribute alone still themes this page.
  }
}
