import type { ItemBody } from './types'
import { currentWindow, enabledEntries } from './schedule'

export type Countdown =
  | { kind: 'closed' }
  | { kind: 'ttl' | 'schedule'; end: number; remainingMs: number; totalMs?: number }

export type Tone = 'normal' | 'warning' | 'critical' | 'closed'

function parseInstant(text: string | undefined): number | null {
  if (!text) return null
  const t = Date.parse(text)
  return Number.isNaN(t) ? null : t
}

export function computeCountdown(body: ItemBody, connected: boolean, now: number): Countdown | null {
  const expires = parseInstant(body.expiresAt)
  const ttlTotal = typeof body.sessionTtlSec === 'number' && body.sessionTtlSec > 0 ? body.sessionTtlSec * 1000 : undefined
  const ttl = (end: number): Countdown => ({ kind: 'ttl', end, remainingMs: Math.max(0, end - now), totalMs: ttlTotal })

  if (connected && enabledEntries(body.scheduleList).length > 0) {
    const w = currentWindow(body.scheduleList, now)
    if (!w) return { kind: 'closed' }
    if (expires !== null && expires <= w.end) return ttl(expires)
    return { kind: 'schedule', end: w.end, remainingMs: Math.max(0, w.end - now), totalMs: w.end - w.start }
  }
  return expires !== null ? ttl(expires) : null
}

const wholeSeconds = (ms: number) => Math.max(0, Math.ceil(ms / 1000))

export function formatRemaining(ms: number): string {
  const s = wholeSeconds(ms)
  if (s === 0) return 'Expired'
  if (s >= 3600) return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`
  if (s >= 60) return `${Math.floor(s / 60)}m ${String(s % 60).padStart(2, '0')}s`
  return `${s}s`
}

export function countdownTone(c: Countdown): Tone {
  if (c.kind === 'closed') return 'closed'
  const s = wholeSeconds(c.remainingMs)
  if (s <= 60) return 'critical'
  if (s <= 600) return 'warning'
  return 'normal'
}

/** Pulses draw the eye only while there is still time to act. */
export function countdownPulses(c: Countdown): boolean {
  return c.kind !== 'closed' && countdownTone(c) === 'critical' && wholeSeconds(c.remainingMs) > 0
}

/** Share of the total still left, 0..1, or null when the total is unknown. */
export function remainingRatio(c: Countdown): number | null {
  if (c.kind === 'closed' || !c.totalMs) return null
  return Math.min(1, Math.max(0, c.remainingMs / c.totalMs))
}
