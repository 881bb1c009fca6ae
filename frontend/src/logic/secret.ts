import type { ItemView } from './types'
import { Status } from './status'

export const SECRET_COPIED = 'Secret copied. Paste it in the browser to complete the request.'
export const SECRET_NOT_COPIED = 'Could not copy the secret. Please copy it manually.'

export function masterItem(items: ItemView[]): ItemView | undefined {
  return items.find((item) => item.isMaster === true)
}

/** The secret the user must paste into the portal, while the portal waits for it. */
export function visibleSecret(items: ItemView[]): string | null {
  const master = masterItem(items)
  if (!master || !master.secret) return null
  return master.status === Status.WAITING_VALIDATION || master.status === Status.CONNECTING ? master.secret : null
}

export async function copySecret(
  secret: string,
  writeClipboard: (text: string) => Promise<void>,
  emit: (name: string, ...values: unknown[]) => void,
): Promise<boolean> {
  try {
    await writeClipboard(secret)
  } catch {
    emit('alert', { type: 'danger', msg: SECRET_NOT_COPIED })
    return false
  }
  emit('alert', { type: 'success', msg: SECRET_COPIED })
  return true
}
