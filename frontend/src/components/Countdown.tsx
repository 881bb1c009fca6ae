import { useEffect, useState } from 'preact/hooks'
import type { Countdown } from '../logic/countdown'
import { computeCountdown, countdownPulses, countdownTone, formatRemaining, remainingRatio } from '../logic/countdown'
import type { ItemBody } from '../logic/types'
import { localDateTimeText } from '../logic/zone'

/** The countdown of an item, recomputed every second while there is one. */
export function useCountdown(body: ItemBody, connected: boolean, enabled: boolean): Countdown | null {
  const [now, setNow] = useState(() => Date.now())
  const countdown = enabled ? computeCountdown(body, connected, now) : null
  const active = countdown !== null
  useEffect(() => {
    if (!active) return
    setNow(Date.now())
    const timer = setInterval(() => setNow(Date.now()), 1000)
    return () => clearInterval(timer)
  }, [active])
  return countdown
}

export function countdownTooltip(c: Countdown): string {
  if (c.kind === 'closed') return 'Outside the scheduled access window — waiting for the server to close the session'
  if (c.kind === 'schedule') return `Trusted connection closes ${localDateTimeText(c.end)} (schedule)`
  return `Trusted connection expires ${localDateTimeText(c.end)}`
}

function Ring(props: { ratio: number }) {
  const r = 6
  const length = 2 * Math.PI * r
  return (
    <svg class="ring-mini" width="16" height="16" viewBox="0 0 16 16" aria-hidden="true">
      <circle cx="8" cy="8" r={r} class="ring-track" />
      <circle
        cx="8"
        cy="8"
        r={r}
        class="ring-value"
        stroke-dasharray={`${length}`}
        stroke-dashoffset={`${length * (1 - props.ratio)}`}
        transform="rotate(-90 8 8)"
      />
    </svg>
  )
}

export function CountdownChip(props: { countdown: Countdown }) {
  const c = props.countdown
  const tone = countdownTone(c)
  const ratio = remainingRatio(c)
  const text = c.kind === 'closed' ? 'closed' : formatRemaining(c.remainingMs)
  return (
    <span class={`chip countdown tone-${tone} ${countdownPulses(c) ? 'pulse' : ''}`} title={countdownTooltip(c)}>
      {ratio !== null ? <Ring ratio={ratio} /> : <span class="clock-dot" />}
      <span class="countdown-text">{text}</span>
    </span>
  )
}

/** Rows of the resource popover that explain the countdown. */
export function countdownRows(c: Countdown): [string, string][] {
  const label = c.kind === 'ttl' ? 'TTL' : 'Schedule'
  if (c.kind === 'closed') return [[label, 'closed'], ['Status', 'Outside window — waiting for server']]
  const left = c.remainingMs > 0 ? formatRemaining(c.remainingMs) : 'expired'
  const total = c.totalMs ? ` / ${formatRemaining(c.totalMs)}` : ''
  return [
    [label, left + total],
    [c.kind === 'schedule' ? 'Closes' : 'Expires', localDateTimeText(c.end)],
  ]
}
