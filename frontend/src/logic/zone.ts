// Civil-time arithmetic in named IANA zones on top of Intl, which is all the
// web view offers without shipping a zone database.

export interface CivilDate {
  y: number
  m: number
  d: number
}

export interface CivilTime extends CivilDate {
  hh: number
  mm: number
  ss: number
}

const formatters = new Map<string, Intl.DateTimeFormat>()

function formatter(zone: string): Intl.DateTimeFormat {
  let f = formatters.get(zone)
  if (!f) {
    f = new Intl.DateTimeFormat('en-US', {
      timeZone: zone,
      hourCycle: 'h23',
      year: 'numeric',
      month: 'numeric',
      day: 'numeric',
      hour: 'numeric',
      minute: 'numeric',
      second: 'numeric',
    })
    formatters.set(zone, f)
  }
  return f
}

export function isValidZone(zone: string | undefined): zone is string {
  if (!zone) return false
  try {
    formatter(zone)
    return true
  } catch {
    return false
  }
}

export function localZone(): string {
  return Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC'
}

export function civilIn(ms: number, zone: string): CivilTime {
  const out: Record<string, number> = {}
  for (const p of formatter(zone).formatToParts(new Date(ms))) {
    if (p.type !== 'literal') out[p.type] = Number(p.value)
  }
  return { y: out.year, m: out.month, d: out.day, hh: out.hour % 24, mm: out.minute, ss: out.second }
}

/** Offset of the zone from UTC at the instant, in milliseconds. */
export function offsetAt(ms: number, zone: string): number {
  const c = civilIn(ms, zone)
  const asUtc = Date.UTC(c.y, c.m - 1, c.d, c.hh, c.mm, c.ss)
  return asUtc - (ms - (((ms % 1000) + 1000) % 1000))
}

/** The instant at which the zone's clocks show the given civil time. */
export function instantOf(date: CivilDate, minuteOfDay: number, zone: string): number {
  const guess = Date.UTC(date.y, date.m - 1, date.d, 0, minuteOfDay)
  const first = guess - offsetAt(guess, zone)
  const second = guess - offsetAt(first, zone)
  return second
}

export function addDays(date: CivilDate, days: number): CivilDate {
  const t = new Date(Date.UTC(date.y, date.m - 1, date.d + days))
  return { y: t.getUTCFullYear(), m: t.getUTCMonth() + 1, d: t.getUTCDate() }
}

const pad = (n: number, w = 2) => String(n).padStart(w, '0')

export function isoDate(date: CivilDate): string {
  return `${pad(date.y, 4)}-${pad(date.m)}-${pad(date.d)}`
}

export function hhmm(t: { hh: number; mm: number }): string {
  return `${pad(t.hh)}:${pad(t.mm)}`
}

/** Local date and time of an instant, e.g. "2025-03-01 18:30". */
export function localDateTimeText(ms: number, zone: string = localZone()): string {
  const c = civilIn(ms, zone)
  return `${isoDate(c)} ${hhmm(c)}`
}
