/** Writes text to the clipboard; rejects when neither clipboard path works. */
export async function writeClipboard(text: string): Promise<void> {
  try {
    if (navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(text)
      return
    }
  } catch {
    // Web views deny the async API outside secure contexts; try the old way.
  }
  const area = document.createElement('textarea')
  area.value = text
  area.setAttribute('readonly', '')
  area.style.position = 'fixed'
  area.style.opacity = '0'
  document.body.appendChild(area)
  area.select()
  const ok = document.execCommand('copy')
  area.remove()
  if (!ok) throw new Error('clipboard refused')
}

/** Opens an address outside the page; the window shell hands new windows to the system browser. */
export function openExternal(url: string): void {
  window.open(url, '_blank', 'noopener')
}
