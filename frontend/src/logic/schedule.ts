import type { ScheduleEntry } from './types'
import { addDays, civilIn, hhmm, instantOf, isValidZone, isoDate, localZone, offsetAt, type CivilDate } from './zone'

export interface ScheduleWindow {
  start: number
  end: number
  index: number
}

const isTrue = (v: unknown) => v === true || v === 'true'

export const isEnabled = (e: ScheduleEntry) => isTrue(e.enable)

export function enabledEntries(list: ScheduleEntry[] | null | undefined): ScheduleEntry[] {
  return (list ?? []).filter(isEnabled)
}

/** Minutes since midnight of "HH:MM" (seconds ignored), or null when malformed. */
export function parseTime(text: string | undefined): number | null {
  const m = /^(\d{1,2}):(\d{2})(?::\d{2})?$/.exec((text ?? '').trim())
  if (!m) return null
  const h = Number(m[1])
  const min = Number(m[2])
  if (h > 24 || min > 59 || (h === 24 && min > 0)) return null
  return h * 60 + min
}

const dateOnly = (text: string | undefined) => (text ?? '').trim().slice(0, 10)

export function isOpenRange(e: ScheduleEntry): boolean {
  return dateOnly(e.fromDate) === '1970-01-01' && dateOnly(e.toDate) === '9999-12-31'
}

function entryZone(e: ScheduleEntry): string {
  return isValidZone(e.timeZone) ? e.timeZone : 'UTC'
}

function countsOn(e: ScheduleEntry, day: CivilDate): boolean {
  if (isTrue(e.daily) || isOpenRange(e)) return true
  const d = isoDate(day)
  const from = dateOnly(e.fromDate)
  const to = dateOnly(e.toDate)
  return (!from || d >= from) && (!to || d <= to)
}

interface Span {
  from: number
  to: number
  overnight: boolean
}

function spanOf(e: ScheduleEntry): Span | null {
  const from = parseTime(e.fromTime)
  const to = parseTime(e.toTime)
  if (from === null || to === null) return null
  return { from, to, overnight: to <= from }
}

function windowStartingOn(day: CivilDate, span: Span, zone: string) {
  return {
    start: instantOf(day, span.from, zone),
    end: instantOf(span.overnight ? addDays(day, 1) : day, span.to, zone),
  }
}

/** The enabled window containing now; among overlapping ones, the one that ends first. */
export function currentWindow(list: ScheduleEntry[] | null | undefined, now: number): ScheduleWindow | null {
  let best: ScheduleWindow | null = null
  for (const [index, entry] of (list ?? []).entries()) {
    if (!isEnabled(entry)) continue
    const span = spanOf(entry)
    if (!span) continue
    const zone = entryZone(entry)
    const today: CivilDate = civilIn(now, zone)
    const days = span.overnight ? [today, addDays(today, -1)] : [today]
    for (const day of days) {
      if (!countsOn(entry, day)) continue
      const w = windowStartingOn(day, span, zone)
      if (w.start <= now && now < w.end && (!best || w.end < best.end)) best = { ...w, index }
    }
  }
  return best
}

/** How the popover and tooltips describe one entry, with the viewer's local times where they differ. */
export function scheduleText(e: ScheduleEntry, now: number, local: string = localZone()): string {
  let text = `${e.fromTime ?? ''}–${e.toTime ?? ''}`
  if (e.timeZone) {
    text += ` ${e.timeZone}`
    const span = spanOf(e)
    if (span && isValidZone(e.timeZone) && offsetAt(now, e.timeZone) !== offsetAt(now, local)) {
      const w = windowStartingOn(civilIn(now, e.timeZone), span, e.timeZone)
      const ls = civilIn(w.start, local)
      const le = civilIn(w.end, local)
      const dayShift = Math.sign(Date.UTC(le.y, le.m - 1, le.d) - Date.UTC(ls.y, ls.m - 1, ls.d))
      const shift = dayShift > 0 ? ' +1d' : dayShift < 0 ? ' -1d' : ''
      text += ` (${hhmm(ls)}–${hhmm(le)}${shift} local)`
    }
  }
  if (isTrue(e.daily)) return `Daily ${text}`
  if (isOpenRange(e)) return text
  return `${e.fromDate ?? ''} – ${e.toDate ?? ''}, ${text}`
}
