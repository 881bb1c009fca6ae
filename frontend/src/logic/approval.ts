// Questions from the client: may a portal the user has not used before
// receive this device's details? One dialog at a time, oldest first.

import type { Call } from './actions'

export interface PortalQuestion {
  id: number
  origin: string
  text: string
}

/** The question of a "portal-approval" event, or null when its values are not one. */
export function questionFrom(id: unknown, origin: unknown, text: unknown): PortalQuestion | null {
  if (typeof id !== 'number' || !Number.isSafeInteger(id) || id < 0) return null
  if (typeof origin !== 'string' || origin === '') return null
  return { id, origin, text: typeof text === 'string' && text !== '' ? text : approvalText(origin) }
}

export function approvalText(origin: string): string {
  return `Allow ${origin} to use Caldrix Client?`
}

/** The list with `q` added at its end; a question already shown is not added twice. */
export function addQuestion(list: PortalQuestion[], q: PortalQuestion | null): PortalQuestion[] {
  if (!q || list.some((open) => open.id === q.id)) return list
  return [...list, q]
}

export function dropQuestion(list: PortalQuestion[], id: unknown): PortalQuestion[] {
  return list.filter((q) => q.id !== id)
}

/** Sends the user's answer; a failed call leaves the client's time-out to answer "no". */
export async function answerQuestion(call: Call, id: number, allow: boolean): Promise<void> {
  await call('AnswerPortalApproval', id, allow).catch(() => undefined)
}
