import { describe, expect, it } from 'vitest'
import { computeCountdown, countdownPulses, countdownTone, formatRemaining, remainingRatio, type Countdown } from './countdown'
import type { ItemBody, ScheduleEntry } from './types'
import { instantOf, localZone } from './zone'

const S = 1000
const M = 60 * S
const H = 60 * M
const at = (iso: string) => Date.parse(iso)
const nightly = (timeZone = 'UTC'): ScheduleEntry => ({ enable: true, daily: true, fromTime: '22:00', toTime: '02:00', timeZone })

describe('remaining time text', () => {
  it.each([
    [-5 * S, 'Expired'],
    [0, 'Expired'],
    [1, '1s'],
    [59 * S, '59s'],
    [M, '1m 00s'],
    [M + 5 * S, '1m 05s'],
    [H - S, '59m 59s'],
    [H, '1h 0m'],
    [2 * H + 3 * M + 4 * S, '2h 3m'],
    [25 * H + M + S, '25h 1m'],
  ])('%d ms reads %j', (ms, text) => {
    expect(formatRemaining(ms)).toBe(text)
  })
})

describe('countdown tone', () => {
  const ttl = (remainingMs: number): Countdown => ({ kind: 'ttl', end: 0, remainingMs })
  it.each<[string, Countdown, string, boolean]>([
    ['expired', ttl(0), 'critical', false],
    ['one second left', ttl(S), 'critical', true],
    ['60 s left', ttl(60 * S), 'critical', true],
    ['61 s left', ttl(61 * S), 'warning', false],
    ['10 min left', ttl(10 * M), 'warning', false],
    ['10 min 1 s left', ttl(10 * M + S), 'normal', false],
    ['schedule closed', { kind: 'closed' }, 'closed', false],
  ])('%s: %s, pulsing %s', (_, c, tone, pulses) => {
    expect(countdownTone(c)).toBe(tone)
    expect(countdownPulses(c)).toBe(pulses)
  })
})

describe('countdown of a trusted connection', () => {
  const now = at('2025-01-15T01:00:00Z')
  type Case = [string, ItemBody, boolean, ReturnType<typeof computeCountdown>]
  it.each<Case>([
    ['connected in a nightly window counts to its end', { scheduleList: [nightly()] }, true, { kind: 'schedule', end: at('2025-01-15T02:00:00Z'), remainingMs: H, totalMs: 4 * H }],
    ['an expiry before the window end wins', { scheduleList: [nightly()], expiresAt: '2025-01-15T01:30:00Z', sessionTtlSec: 7200 }, true, { kind: 'ttl', end: at('2025-01-15T01:30:00Z'), remainingMs: 30 * M, totalMs: 2 * H }],
    ['an expiry after the window end loses', { scheduleList: [nightly()], expiresAt: '2025-01-15T05:00:00Z' }, true, { kind: 'schedule', end: at('2025-01-15T02:00:00Z'), remainingMs: H, totalMs: 4 * H }],
    ['outside every window the schedule is closed', { scheduleList: [{ ...nightly(), fromTime: '09:00', toTime: '17:00' }], expiresAt: '2025-01-15T05:00:00Z' }, true, { kind: 'closed' }],
    ['not connected: schedules are ignored, expiry counts', { scheduleList: [nightly()], expiresAt: '2025-01-15T03:00:00Z', sessionTtlSec: 0 }, false, { kind: 'ttl', end: at('2025-01-15T03:00:00Z'), remainingMs: 2 * H, totalMs: undefined }],
    ['disabled schedules fall back to the expiry', { scheduleList: [{ ...nightly(), enable: 'false' }], expiresAt: '2025-01-15T03:00:00Z' }, true, { kind: 'ttl', end: at('2025-01-15T03:00:00Z'), remainingMs: 2 * H, totalMs: undefined }],
    ['a past expiry has nothing left', { expiresAt: '2025-01-15T00:00:00Z', sessionTtlSec: 60 }, true, { kind: 'ttl', end: at('2025-01-15T00:00:00Z'), remainingMs: 0, totalMs: M }],
    ['an unparsable expiry shows nothing', { expiresAt: 'soon' }, true, null],
    ['nothing to count shows nothing', {}, false, null],
  ])('%s', (_, body, connected, expected) => {
    expect(computeCountdown(body, connected, now)).toEqual(expected)
  })

  it.each([localZone(), 'Europe/Berlin', 'Pacific/Auckland'])(
    'a 22:00–02:00 window in %s evaluated at 01:00 there counts down to 02:00 there',
    (zone) => {
      const day = { y: 2025, m: 1, d: 15 }
      const c = computeCountdown({ scheduleList: [nightly(zone)] }, true, instantOf(day, 60, zone))
      expect(c).toMatchObject({ kind: 'schedule', end: instantOf(day, 120, zone), remainingMs: H, totalMs: 4 * H })
      expect(formatRemaining((c as { remainingMs: number }).remainingMs)).toBe('1h 0m')
    },
  )

  it.each<[Countdown, number | null]>([
    [{ kind: 'ttl', end: 0, remainingMs: 30 * M, totalMs: 2 * H }, 0.25],
    [{ kind: 'ttl', end: 0, remainingMs: 30 * M }, null],
    [{ kind: 'closed' }, null],
  ])('ring ratio of %j is %j', (c, ratio) => {
    expect(remainingRatio(c)).toBe(ratio)
  })
})
