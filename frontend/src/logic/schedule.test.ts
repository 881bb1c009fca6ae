import { describe, expect, it } from 'vitest'
import { currentWindow, parseTime, scheduleText } from './schedule'
import type { ScheduleEntry } from './types'
import { instantOf } from './zone'

const at = (iso: string) => Date.parse(iso)
const iso = (ms: number) => new Date(ms).toISOString().replace('.000', '')
const daily = (fromTime: string, toTime: string, timeZone?: string): ScheduleEntry => ({
  enable: true,
  daily: 'true',
  fromDate: '',
  toDate: '',
  fromTime,
  toTime,
  timeZone,
})
const dated = (fromDate: string, toDate: string, fromTime: string, toTime: string): ScheduleEntry => ({
  enable: 'true',
  daily: 'false',
  fromDate,
  toDate,
  fromTime,
  toTime,
  timeZone: 'UTC',
})

describe('current schedule window', () => {
  type Case = [string, ScheduleEntry[], string, [string, string] | null]
  it.each<Case>([
    ['overnight 22:00–02:00 at 01:00 uses the window that started yesterday', [daily('22:00', '02:00', 'UTC')], '2025-01-15T01:00:00Z', ['2025-01-14T22:00:00Z', '2025-01-15T02:00:00Z']],
    ['overnight 22:00–02:00 at 23:00 uses the window that started today', [daily('22:00', '02:00', 'UTC')], '2025-01-15T23:00:00Z', ['2025-01-15T22:00:00Z', '2025-01-16T02:00:00Z']],
    ['overnight 22:00–02:00 at 03:00 is closed', [daily('22:00', '02:00', 'UTC')], '2025-01-15T03:00:00Z', null],
    ['the end instant itself is outside', [daily('22:00', '02:00', 'UTC')], '2025-01-15T02:00:00Z', null],
    ['no zone means UTC', [daily('09:00', '17:00')], '2025-01-15T09:00:00Z', ['2025-01-15T09:00:00Z', '2025-01-15T17:00:00Z']],
    ['New York 22:00–02:00 at 01:00 New York time', [daily('22:00', '02:00', 'America/New_York')], '2025-01-15T06:00:00Z', ['2025-01-15T03:00:00Z', '2025-01-15T07:00:00Z']],
    ['New York 22:00–02:00 is closed at 01:00 UTC (20:00 there)', [daily('22:00', '02:00', 'America/New_York')], '2025-01-15T01:00:00Z', null],
    ['a half-hour zone', [daily('09:00', '17:00', 'Asia/Kolkata')], '2025-01-15T04:00:00Z', ['2025-01-15T03:30:00Z', '2025-01-15T11:30:00Z']],
    ['a window across the spring-forward gap is an hour shorter', [daily('01:00', '04:00', 'America/New_York')], '2025-03-09T07:30:00Z', ['2025-03-09T06:00:00Z', '2025-03-09T08:00:00Z']],
    ['a date range holds on its last day', [dated('2025-01-10', '2025-01-15', '09:00', '17:00')], '2025-01-15T10:00:00Z', ['2025-01-15T09:00:00Z', '2025-01-15T17:00:00Z']],
    ['a date range is closed the day after', [dated('2025-01-10', '2025-01-15', '09:00', '17:00')], '2025-01-16T10:00:00Z', null],
    ['a date range is closed the day before', [dated('2025-01-10', '2025-01-15', '09:00', '17:00')], '2025-01-09T10:00:00Z', null],
    ['an overnight window that started on the last day runs past it', [dated('2025-01-10', '2025-01-15', '22:00', '02:00')], '2025-01-16T01:00:00Z', ['2025-01-15T22:00:00Z', '2025-01-16T02:00:00Z']],
    ['an overnight window that started before the range does not count', [dated('2025-01-16', '2025-01-20', '22:00', '02:00')], '2025-01-16T01:00:00Z', null],
    ['daily entries ignore their dates', [{ ...dated('2020-01-01', '2020-01-02', '09:00', '17:00'), daily: true }], '2025-01-15T10:00:00Z', ['2025-01-15T09:00:00Z', '2025-01-15T17:00:00Z']],
    ['the open date range counts every day', [dated('1970-01-01', '9999-12-31', '09:00', '17:00')], '2025-01-15T10:00:00Z', ['2025-01-15T09:00:00Z', '2025-01-15T17:00:00Z']],
    ['disabled entries do not count', [{ ...daily('00:00', '23:59', 'UTC'), enable: 'false' }, { ...daily('00:00', '23:59', 'UTC'), enable: false }], '2025-01-15T10:00:00Z', null],
    ['malformed times do not count', [daily('9am', '17:00', 'UTC')], '2025-01-15T10:00:00Z', null],
    ['among overlapping windows the one ending first wins', [daily('08:00', '18:00', 'UTC'), daily('09:00', '12:00', 'UTC')], '2025-01-15T10:00:00Z', ['2025-01-15T09:00:00Z', '2025-01-15T12:00:00Z']],
  ])('%s', (_, entries, now, expected) => {
    const w = currentWindow(entries, at(now))
    expect(w && [iso(w.start), iso(w.end)]).toEqual(expected && expected.map((t) => t.replace('.000', '')))
  })

  it('reports which entry the window belongs to', () => {
    expect(currentWindow([daily('08:00', '18:00', 'UTC'), daily('09:00', '12:00', 'UTC')], at('2025-01-15T10:00:00Z'))?.index).toBe(1)
  })
})

describe('schedule text', () => {
  const now = at('2025-01-15T12:00:00Z')
  it.each<[string, ScheduleEntry, string, string]>([
    ['daily, zone ahead of the viewer', daily('22:00', '02:00', 'Europe/Berlin'), 'UTC', 'Daily 22:00–02:00 Europe/Berlin (21:00–01:00 +1d local)'],
    ['same offset as the viewer', { ...dated('1970-01-01', '9999-12-31', '09:00', '17:00'), timeZone: 'Europe/Berlin' }, 'Europe/Paris', '09:00–17:00 Europe/Berlin'],
    ['a day window that crosses the viewer\'s midnight', { ...dated('1970-01-01', '9999-12-31', '06:00', '10:00'), timeZone: 'Asia/Tokyo' }, 'UTC', '06:00–10:00 Asia/Tokyo (21:00–01:00 +1d local)'],
    ['a zone behind the viewer', daily('09:00', '17:00', 'America/New_York'), 'Asia/Tokyo', 'Daily 09:00–17:00 America/New_York (23:00–07:00 +1d local)'],
    ['a date range without zone', { ...dated('2025-01-10', '2025-02-10', '09:00', '17:00'), timeZone: '' }, 'Asia/Tokyo', '2025-01-10 – 2025-02-10, 09:00–17:00'],
  ])('%s', (_, entry, local, expected) => {
    expect(scheduleText(entry, now, local)).toBe(expected)
  })
})

describe('time parsing and zone instants', () => {
  it.each([
    ['00:00', 0],
    ['9:05', 545],
    ['23:59:30', 1439],
    ['24:00', 1440],
    ['24:01', null],
    ['12:60', null],
    ['', null],
  ])('parseTime(%j) = %j', (text, minutes) => {
    expect(parseTime(text)).toBe(minutes)
  })

  it.each([
    ['UTC', '2025-07-01T12:00:00Z'],
    ['Europe/Berlin', '2025-07-01T10:00:00Z'],
    ['Europe/Berlin', '2025-07-01T10:00:00Z'],
    ['America/Los_Angeles', '2025-07-01T19:00:00Z'],
    ['Australia/Lord_Howe', '2025-07-01T01:30:00Z'],
  ])('12:00 on 2025-07-01 in %s is %s', (zone, expected) => {
    expect(iso(instantOf({ y: 2025, m: 7, d: 1 }, 12 * 60, zone))).toBe(expected.replace('.000', ''))
  })
})
