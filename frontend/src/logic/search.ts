import type { ItemView, RequestEntry } from './types'

export function matchesSearch(item: ItemView, text: string): boolean {
  if (!text) return true
  const needle = text.toLowerCase()
  const { url, name, description } = item.body
  return [url, name, description].some((field) => typeof field === 'string' && field.toLowerCase().includes(needle))
}

/** The cards to show: each with its items marked, cards without a visible item left out. */
export function applySearch(list: RequestEntry[], text: string): RequestEntry[] {
  const shown: RequestEntry[] = []
  for (const entry of list) {
    const items = entry.items.map((item) => ({ ...item, isVisible: matchesSearch(item, text) }))
    if (items.some((item) => item.isVisible)) shown.push({ ...entry, items })
  }
  return shown
}
