import { describe, expect, it } from 'vitest'
import { addRequest, emptyLists } from './lists'
import { availabilityBanner, browserAddress, dialogHeading, dialogSeverity, logRow, osDisplayName, proxyTarget, toastStyle } from './present'
import { badgeText, badgeTone } from './status'
import type { Capabilities } from './types'

describe('status badges', () => {
  it.each([
    [0, 'wdc', 'New mount request', 'ghost'],
    [0, 'p2p', 'New trusted connection', 'ghost'],
    [0, 'odc', 'New device check request', 'ghost'],
    [0, 'xyz', 'New connect request', 'ghost'],
    [1, 'p2p', 'Waiting secret', 'neutral'],
    [2, 'wdc', 'Waiting for secret validation', 'info'],
    [3, 'wdc', 'Connecting drive', 'primary'],
    [3, 'p2p', 'Creating trusted connection', 'primary'],
    [3, 'odc', 'Checking device', 'primary'],
    [3, undefined, 'Connecting', 'primary'],
    [98, 'wdc', 'Warning', 'warning'],
    [99, 'p2p', 'Error', 'error'],
    [100, 'wdc', 'Drive connected', 'success'],
    [100, 'p2p', 'Trusted Connection established', 'success'],
    [100, 'odc', 'Device validated', 'success'],
    [100, 'xyz', 'Connected', 'success'],
    [4, 'wdc', 'Unknown status', 'neutral'],
    [-1, 'p2p', 'Unknown status', 'neutral'],
  ])('status %d of %s reads %j in %s', (status, type, text, tone) => {
    expect(badgeText(status, type)).toBe(text)
    expect(badgeTone(status)).toBe(tone)
  })
})

describe('toasts and dialogs', () => {
  it.each([
    ['danger', 'error'],
    ['error', 'error'],
    ['warning', 'warning'],
    ['success', 'success'],
    ['info', 'info'],
    [undefined, 'info'],
    ['odd', 'info'],
  ])('a toast of type %s uses the %s style', (type, style) => {
    expect(toastStyle(type)).toBe(style)
  })

  it.each([
    ['error', 'error', 'Error'],
    ['warning', 'warning', 'Warning'],
    ['success', 'success', 'Success'],
    ['info', 'info', 'Info'],
    ['', 'info', 'Info'],
    [undefined, 'info', 'Info'],
    ['notice', 'info', 'Notice'],
  ])('a dialog of severity %j looks %s under heading %j', (severity, tone, heading) => {
    expect(dialogSeverity(severity)).toBe(tone)
    expect(dialogHeading(severity)).toBe(heading)
  })
})

describe('availability banners', () => {
  const natList = addRequest(emptyLists(), 'p2p', 'p', [{ body: { objId: 'n', p2pMode: 'nat' } }], { now: 0 }).p2p
  const proxyList = addRequest(emptyLists(), 'p2p', 'p', [{ body: { objId: 'n', p2pMode: 'localproxy' } }], { now: 0 }).p2p
  const legacy =
    'Shared Folders running in legacy mode (network drive mapping): WinFsp is not installed. Reinstall as administrator to enable native mounting.'

  it.each<[string, 'webdav' | 'p2p', Capabilities | null, typeof natList, object | null]>([
    ['unknown capabilities', 'webdav', null, [], null],
    ['shared folders available', 'webdav', { sharedFolders: true }, [], null],
    ['legacy shared folders', 'webdav', { os: 'windows', sharedFolders: false, sharedFoldersFallback: true, sharedFoldersReason: 'r1' }, [], { tone: 'warning', title: legacy, reason: 'r1' }],
    ['legacy shared folders on Linux name FUSE', 'webdav', { os: 'linux', sharedFolders: false, sharedFoldersFallback: true }, [], { tone: 'warning', title: legacy.replace('WinFsp', 'FUSE'), reason: '' }],
    ['no shared folders', 'webdav', { sharedFolders: false, sharedFoldersReason: 'r2' }, [], { tone: 'error', title: 'Shared Folders is not available.', reason: 'r2' }],
    ['no NAT but no NAT connection listed', 'p2p', { nat: false, natReason: 'r3' }, proxyList, null],
    ['no NAT with a NAT connection listed', 'p2p', { nat: false, natReason: 'line1\nline2' }, natList, { tone: 'warning', title: 'Trusted connection (NAT mode) is not available in this installation.', reason: 'line1\nline2' }],
    ['NAT available', 'p2p', { nat: true }, natList, null],
    ['the NAT banner stays off the shared-folder tab', 'webdav', { nat: false, sharedFolders: true }, natList, null],
  ])('%s', (_, tab, caps, p2p, expected) => {
    expect(availabilityBanner(tab, caps, p2p)).toEqual(expected)
  })
})

describe('addresses and texts', () => {
  it.each([
    ['127.0.0.1:8080', 'http://127.0.0.1:8080'],
    ['https://127.0.0.1:8443', 'https://127.0.0.1:8443'],
    ['rdp://host', 'rdp://host'],
    ['localhost:3000/path', 'http://localhost:3000/path'],
  ])('opens %s as %s', (socket, url) => {
    expect(browserAddress(socket)).toBe(url)
  })

  it.each([
    ['db.corp', 5432, 'db.corp:5432'],
    ['db.corp', 0, 'db.corp'],
    ['db.corp', undefined, 'db.corp'],
  ])('proxy target %s port %s', (url, port, text) => {
    expect(proxyTarget(url, port)).toBe(text)
  })

  it.each([
    ['windows', 'Windows'],
    ['linux', 'Linux'],
    ['freebsd', 'Freebsd'],
    ['', 'your system'],
  ])('system %j is named %j', (os, name) => {
    expect(osDisplayName(os)).toBe(name)
  })

  it('shows line breaks inside a log line as spaces', () => {
    expect(logRow('a\nb\r\nc\rd')).toBe('a b c d')
  })
})
