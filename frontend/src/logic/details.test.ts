import { describe, expect, it } from 'vitest'
import {
  bytesText,
  detailsKey,
  driveDetailsText,
  ageText,
  forwardDetailsText,
  MAX_DETAIL_RECORDS,
  natDetailsText,
  nextDetails,
  rateText,
  removalWarning,
  type ItemDetails,
} from './details'

describe('byte and rate texts', () => {
  it.each([
    [0, '0 B'],
    [-3, '0 B'],
    [999, '999 B'],
    [1023, '1023 B'],
    [1024, '1.0 KiB'],
    [1536, '1.5 KiB'],
    [10 * 1024, '10 KiB'],
    [1023 * 1024, '1023 KiB'],
    [5.25 * 1024 ** 2, '5.3 MiB'],
    [3 * 1024 ** 3, '3.0 GiB'],
    [2048 * 1024 ** 4, '2048 TiB'],
  ])('%d bytes read %j', (n, text) => {
    expect(bytesText(n)).toBe(text)
  })
  it('rates are bytes per second', () => {
    expect(rateText(0)).toBe('0 B/s')
    expect(rateText(2.5 * 1024 ** 2)).toBe('2.5 MiB/s')
  })
})

describe('card lines', () => {
  const at = 0
  it.each<[string, ItemDetails | undefined, string | null]>([
    ['no figures', undefined, null],
    ['a drive record', { waitingFiles: 1, at }, null],
    ['idle', { openConnections: 0, bytesOut: 0, bytesIn: 0, at }, 'No open connections · ↑ 0 B · ↓ 0 B'],
    ['one connection', { openConnections: 1, bytesOut: 2048, bytesIn: 512, at }, '1 connection · ↑ 2.0 KiB · ↓ 512 B'],
    [
      'many, with rates',
      { openConnections: 7, bytesOut: 3 * 1024 ** 3, bytesIn: 10 * 1024 ** 2, rateOut: 1024 ** 2, rateIn: 0, at },
      '7 connections · ↑ 3.0 GiB (1.0 MiB/s) · ↓ 10 MiB',
    ],
  ])('forward, %s', (_, d, text) => {
    expect(forwardDetailsText(d)).toBe(text)
  })

  it.each<[string, ItemDetails | undefined, string | null]>([
    ['no figures', undefined, null],
    ['a forward record', { openConnections: 1, at }, null],
    ['nothing waiting', { waitingFiles: 0, uploadingFiles: 0, at }, 'All files uploaded'],
    ['one queued', { waitingFiles: 1, uploadingFiles: 0, at }, '1 file waiting to upload'],
    ['many, some uploading', { waitingFiles: 12, uploadingFiles: 4, at }, '12 files waiting to upload, 4 uploading now'],
  ])('drive, %s', (_, d, text) => {
    expect(driveDetailsText(d)).toBe(text)
  })

  it.each<[string, ItemDetails | undefined, string | null]>([
    ['no figures', undefined, null],
    ['a forward record', { openConnections: 1, bytesOut: 0, bytesIn: 0, at }, null],
    ['traffic unreadable', { reconnecting: false, reconnects: 0, at }, 'Connected'],
    ['zero traffic, no handshake yet', { reconnecting: false, reconnects: 0, bytesOut: 0, bytesIn: 0, at }, '↑ 0 B · ↓ 0 B · no handshake yet'],
    ['handshake just now', { reconnecting: false, bytesOut: 148, bytesIn: 92, handshakeAgeSec: 0, at }, '↑ 148 B · ↓ 92 B · handshake just now'],
    ['handshake in seconds', { reconnecting: false, bytesOut: 2048, bytesIn: 512, handshakeAgeSec: 59, at }, '↑ 2.0 KiB · ↓ 512 B · handshake 59 s ago'],
    ['handshake in minutes', { reconnecting: false, bytesOut: 2048, bytesIn: 512, handshakeAgeSec: 60, at }, '↑ 2.0 KiB · ↓ 512 B · handshake 1 min ago'],
    [
      'rates, reconnected once',
      { reconnecting: false, reconnects: 1, bytesOut: 5 * 1024 ** 2, bytesIn: 3 * 1024 ** 3, rateOut: 2048, rateIn: 1024 ** 2, handshakeAgeSec: 125, at },
      '↑ 5.0 MiB (2.0 KiB/s) · ↓ 3.0 GiB (1.0 MiB/s) · handshake 2 min ago · reconnected 1 time',
    ],
    ['reconnecting', { reconnecting: true, reconnects: 0, bytesOut: 10, bytesIn: 10, handshakeAgeSec: 30, at }, 'Reconnecting…'],
    ['reconnecting again', { reconnecting: true, reconnects: 3, at }, 'Reconnecting… · reconnected 3 times'],
  ])('trusted connection, %s', (_, d, text) => {
    expect(natDetailsText(d)).toBe(text)
  })

  it.each<[number, string]>([
    [0, 'just now'],
    [1, '1 s ago'],
    [59, '59 s ago'],
    [60, '1 min ago'],
    [3599, '59 min ago'],
    [3600, '1 h ago'],
    [90_000, '25 h ago'],
  ])('an age of %d seconds reads %j', (seconds, text) => {
    expect(ageText(seconds)).toBe(text)
  })

  it.each<[number | undefined, string | null]>([
    [undefined, null],
    [0, null],
    [1, '1 file is still waiting to upload.'],
    [5, '5 files are still waiting to upload.'],
  ])('removing a drive with %s waiting files', (n, start) => {
    const warning = removalWarning(n === undefined ? undefined : { waitingFiles: n, at })
    if (start === null) expect(warning).toBeNull()
    else expect(warning?.startsWith(start)).toBe(true)
  })
})

describe('pushed figures', () => {
  const key = detailsKey('u1', 'o1')
  it('rates come from the previous push of the same item', () => {
    const first = nextDetails({}, [{ uuid: 'u1', objId: 'o1', openConnections: 1, bytesOut: 1000, bytesIn: 0 }], 10_000)
    expect(first[key]).toMatchObject({ openConnections: 1, bytesOut: 1000, at: 10_000 })
    expect(first[key].rateOut).toBeUndefined()
    const second = nextDetails(first, [{ uuid: 'u1', objId: 'o1', openConnections: 2, bytesOut: 5000, bytesIn: 2000 }], 12_000)
    expect(second[key]).toMatchObject({ rateOut: 2000, rateIn: 1000 })
    // Counters that went back (a new forward under the same item) give no rate.
    const reset = nextDetails(second, [{ uuid: 'u1', objId: 'o1', bytesOut: 10, bytesIn: 10 }], 14_000)
    expect(reset[key].rateOut).toBeUndefined()
  })

  it('a trusted connection\'s rates come from its counters, and its link state is read as given', () => {
    const nat = (bytesOut: number, bytesIn: number, reconnecting: unknown) => [{ uuid: 'u1', objId: 'o1', reconnecting, reconnects: 2, bytesOut, bytesIn, handshakeAgeSec: 4 }]
    const first = nextDetails({}, nat(0, 0, false), 1_000)
    expect(first[key]).toMatchObject({ reconnecting: false, reconnects: 2, handshakeAgeSec: 4 })
    const second = nextDetails(first, nat(4096, 1024, true), 3_000)
    expect(second[key]).toMatchObject({ reconnecting: true, rateOut: 2048, rateIn: 512 })
    // Only a true or false is a link state.
    expect(nextDetails({}, nat(0, 0, 'yes'), 1)[key].reconnecting).toBeUndefined()
  })

  it('items left out of a push are gone', () => {
    const before = nextDetails({}, [{ uuid: 'u1', objId: 'o1', waitingFiles: 3 }], 1)
    expect(nextDetails(before, [], 2)).toEqual({})
  })

  it('hostile or broken records are dropped or read as no figure', () => {
    const pushed = [
      null,
      'text',
      { objId: 'o1', waitingFiles: 1 },
      { uuid: 'u1', objId: '', waitingFiles: 1 },
      { uuid: 'u2', objId: 'o2', waitingFiles: -1, uploadingFiles: 1.5, openConnections: '3', bytesOut: 2 ** 60 },
    ]
    const got = nextDetails({}, pushed, 5)
    expect(Object.keys(got)).toEqual([detailsKey('u2', 'o2')])
    expect(got[detailsKey('u2', 'o2')]).toEqual({ at: 5 })
    expect(nextDetails({}, { uuid: 'u1' }, 5)).toEqual({})
  })

  it('a push is read up to its limit', () => {
    const many = Array.from({ length: MAX_DETAIL_RECORDS + 10 }, (_, i) => ({ uuid: 'u', objId: `o${i}`, waitingFiles: 0 }))
    expect(Object.keys(nextDetails({}, many, 1))).toHaveLength(MAX_DETAIL_RECORDS)
  })
})
