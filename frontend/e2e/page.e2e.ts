import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import {
  callsOf,
  launchBrowser,
  openPage,
  pageErrors,
  screenshot,
  sendEvent,
  sentByPage,
  serveDist,
  type Browser,
  type Served,
} from './harness'

let served: Served
let browser: Browser
let page: Page

beforeAll(async () => {
  served = await serveDist()
  browser = await launchBrowser()
})

afterAll(async () => {
  await browser?.close()
  await served?.close()
})

afterEach(async () => {
  expect(pageErrors(page)).toEqual([])
  await page.close()
})

const UUID = 'a3f1c2'.padEnd(64, '0')
const P2P_UUID = 'b7e9d4'.padEnd(64, '0')

const folder = (objId: string, name: string, extra: Record<string, unknown> = {}) => ({
  type: 'wdc',
  uuid: UUID,
  status: 0,
  secret: '',
  isMaster: false,
  ...extra,
  body: { objId, name, url: `https://files.corp.example/dav/${name.toLowerCase()}`, description: `${name} share`, originUrl: 'https://portal.corp.example', ...((extra.body as object) ?? {}) },
})

const text = (page: Page, selector: string) => page.locator(selector).innerText()

describe('the page in the client window', () => {
  it('walks through the start-up phases, then shows the first request on its tab', async () => {
    page = await openPage(browser, served)
    await expect.poll(() => text(page, '.welcome-text')).toBe('Starting')

    // Listeners are in place when the client hears "ui-ready", then the page
    // says it can be seen; the start-up calls follow.
    const sent = await sentByPage(page)
    expect(sent.filter((m) => m.kind === 'event')).toEqual([
      { kind: 'event', name: 'ui-ready', values: [] },
      { kind: 'event', name: 'details-shown', values: [true] },
    ])
    expect(sent.filter((m) => m.kind === 'call').map((m) => m.method).sort()).toEqual(
      ['GetAppInfo', 'GetAutostartStatus', 'GetOS', 'GetSettings'],
    )
    await expect.poll(() => text(page, '.notice')).toMatch(/^© \d{4} .* Client v3\.0\.2$/)

    await sendEvent(page, 'phase', 1, 'windows')
    await expect.poll(() => text(page, '.welcome-text')).toBe('System analyzed')
    await sendEvent(page, 'phase', 2)
    await expect.poll(() => text(page, '.welcome-text')).toBe('Waiting for connections')
    expect(await page.locator('.welcome .dots i').count()).toBe(3)
    await screenshot(page, 'welcome-waiting')

    const inNinetyMinutes = new Date(Date.now() + 90 * 60_000).toISOString()
    await sendEvent(page, 'new-request', 'p2p', P2P_UUID, [
      {
        type: 'p2p',
        uuid: P2P_UUID,
        status: 100,
        body: { objId: 'db', name: 'Billing DB', url: 'db.corp.example', port: 5432, p2pMode: 'localproxy', socket: '127.0.0.1:15432', expiresAt: inNinetyMinutes, sessionTtlSec: 7200 },
      },
    ])
    await expect.poll(() => page.locator('.welcome').count()).toBe(0)
    expect(await text(page, '.tab[aria-selected="true"]')).toContain('Trusted Connections')
    expect(await text(page, '.item-name')).toBe('Billing DB')
    expect(await text(page, '.chip.mode')).toBe('Local Proxy')
    expect(await text(page, '.status-badge')).toBe('Trusted Connection established')
    expect(await text(page, '.proxy-target')).toBe('db.corp.example:5432')
    expect(await page.locator('.local-address').inputValue()).toBe('127.0.0.1:15432')
    expect(await text(page, '.countdown-text')).toMatch(/^1h (29|30)m$/)
    expect(await page.locator('.countdown').getAttribute('title')).toMatch(/^Trusted connection expires \d{4}-\d\d-\d\d \d\d:\d\d$/)
    await screenshot(page, 'trusted-connection-light')

    await page.getByTitle('Resource info').click()
    const info = page.locator('.info-popover')
    expect(await info.locator('h4').innerText()).toBe('Billing DB')
    expect(await info.locator('dt').allInnerTexts()).toEqual(['ID', 'URL', 'Port', 'TTL', 'Expires'])
    expect(await info.locator('dd').nth(3).innerText()).toMatch(/^1h (29|30)m \/ 2h 0m$/)
    await screenshot(page, 'trusted-connection-info')
    await page.mouse.click(700, 400)
    await expect.poll(() => info.count()).toBe(0)
  })

  it('shows a shared folder\'s secret, copies it, then follows the folder to its drive and sync errors', async () => {
    page = await openPage(browser, served, { 'RemoveRequest/2': { error: 'request not found' } })
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: served.url })
    await sendEvent(page, 'phase', 2)
    await sendEvent(page, 'new-request', 'wdc', UUID, [folder('fin', 'Finance'), folder('arc', 'Archive')])
    await expect.poll(() => page.locator('.item').count()).toBe(2)
    expect(await text(page, '.tab[aria-selected="true"]')).toContain('Shared Folders')
    expect(await page.locator('.status-badge').allInnerTexts()).toEqual(['New mount request', 'New mount request'])
    expect(await page.locator('.secret-box').count()).toBe(0)

    await sendEvent(page, 'update-request', 'wdc', UUID, [folder('fin', 'Finance', { status: 2, secret: 'K7Q-29XD', isMaster: true }), folder('arc', 'Archive', { status: 2, secret: 'ZZZ-0000' })], 'Session created', '')
    await expect.poll(() => text(page, '.secret-value')).toBe('K7Q-29XD')
    expect(await page.locator('.status-badge').first().innerText()).toContain('Waiting for secret validation')

    await page.getByRole('button', { name: 'Copy', exact: true }).click()
    await expect.poll(() => page.locator('.toast').allInnerTexts()).toEqual([
      'Secret copied. Paste it in the browser to complete the request.',
    ])
    expect(await page.locator('.toast').getAttribute('class')).toContain('toast-success')
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe('K7Q-29XD')
    // The page's own alert also reaches the client over the bus.
    expect((await sentByPage(page)).filter((m) => m.name === 'alert')).toHaveLength(1)
    await screenshot(page, 'shared-folder-secret')
    await page.waitForTimeout(5200)
    expect(await page.locator('.toast').count()).toBe(0)

    await sendEvent(page, 'update-request', 'wdc', UUID, [folder('fin', 'Finance', { status: 100, secret: 'K7Q-29XD', isMaster: true, body: { drivePath: 'X:' } })], 'Drive mounted', 'fin')
    await expect.poll(() => page.locator('.secret-box').count()).toBe(0)
    expect(await page.locator('.item[data-objid="fin"] .status-badge').innerText()).toBe('Drive connected')
    await page.locator('.drive-path').click()
    await page.locator('.drive-path').press('Enter')
    expect(await callsOf(page, 'OpenVolume')).toEqual([[UUID, 'fin'], [UUID, 'fin']])

    await sendEvent(page, 'webdav-error', UUID, 'fin', 'reports/q3.xlsx', 'upload failed: 507 Insufficient Storage')
    await sendEvent(page, 'webdav-error', UUID, 'fin', 'reports/q4.xlsx', '')
    await expect.poll(() => text(page, '.sync-errors-head span')).toBe('2 file(s) failed to sync')
    expect(await page.locator('.file-path').allInnerTexts()).toEqual(['reports/q4.xlsx', 'reports/q3.xlsx'])
    expect(await page.locator('.sync-error').last().getAttribute('title')).toMatch(/^Last time sync: \d\d:\d\d:\d\d\nError: upload failed: 507 Insufficient Storage$/)
    expect(await page.locator('.sync-error').first().getAttribute('title')).toMatch(/\nError: N\/A$/)
    await screenshot(page, 'shared-folder-sync-errors')
    await page.locator('.file-path', { hasText: 'reports/q3.xlsx' }).click()
    expect(await callsOf(page, 'OpenVolumeAndSelectFile')).toEqual([[UUID, 'fin', 'reports/q3.xlsx']])
    await page.locator('.sync-error', { hasText: 'q4' }).getByTitle('Remove error entry').click()
    expect(await page.locator('.file-path').allInnerTexts()).toEqual(['reports/q3.xlsx'])

    await page.getByPlaceholder('Search...').fill('fin')
    expect(await page.locator('.item-name').allInnerTexts()).toEqual(['Finance'])
    await page.getByPlaceholder('Search...').fill('payroll')
    expect(await text(page, '.empty')).toContain('No connections found')
    await page.getByTitle('Clear search').click()
    expect(await page.locator('.item').count()).toBe(2)

    // A connected drive asks first; the page waits for the client to confirm the removal.
    await page.locator('.item[data-objid="fin"]').getByTitle('Remove request').click()
    expect(await text(page, '.confirm-popover p')).toBe('Disconnect Finance?')
    await page.locator('.confirm-popover').getByRole('button', { name: 'Remove' }).click()
    await expect.poll(() => callsOf(page, 'RemoveRequest')).toEqual([[UUID, 'fin'], [UUID]])
    expect(await page.locator('.item').count()).toBe(2)
    await sendEvent(page, 'remove-request', UUID, 'fin', 'wdc')
    await expect.poll(() => page.locator('.item').count()).toBe(1)
    await sendEvent(page, 'remove-request', UUID, '')
    await expect.poll(() => text(page, '.welcome-text')).toBe('Waiting for connections')
  })

  it('shows a failed trusted connection with its log, and the client\'s dialog', async () => {
    page = await openPage(browser, served)
    await sendEvent(page, 'capabilities', { os: 'linux', nat: false, natReason: 'agent not installed\nrun the installer as root', sharedFolders: true })
    await sendEvent(page, 'new-request', 'p2p', P2P_UUID, [
      { type: 'p2p', uuid: P2P_UUID, status: 1, body: { objId: 'net', name: 'Branch office', url: 'https://portal.corp.example', p2pMode: 'nat', allowedIps: ['10.20.0.0/16'] } },
    ])
    await expect.poll(() => page.locator('.banner').count()).toBe(1)
    expect(await text(page, '.banner strong')).toBe('Trusted connection (NAT mode) is not available in this installation.')
    expect(await text(page, '.banner-reason')).toBe('agent not installed\nrun the installer as root')
    expect(await text(page, '.item-content')).toContain('Reachable destinations')

    await sendEvent(page, 'update-request', 'p2p', P2P_UUID, [{ type: 'p2p', uuid: P2P_UUID, status: 99, body: { objId: 'net', name: 'Branch office', p2pMode: 'nat' } }], 'trusted: dial downstream:\nconnection refused', 'net')
    await expect.poll(() => text(page, '.status-badge')).toBe('Error')
    expect(await page.locator('.item-content').count()).toBe(0)
    await sendEvent(page, 'alert', { type: 'error', msg: 'Error obtaining info' })
    await expect.poll(() => page.locator('.toast-error').allInnerTexts()).toEqual(['Error obtaining info'])

    await page.getByTitle('Show log').click()
    const lines = await page.locator('.log-lines li').allInnerTexts()
    expect(lines).toHaveLength(2)
    expect(lines[0]).toMatch(/^\[\d\d:\d\d:\d\d\] : Add new request for: https:\/\/portal\.corp\.example$/)
    expect(lines[1]).toMatch(/^\[\d\d:\d\d:\d\d\] : trusted: dial downstream: connection refused$/)
    await screenshot(page, 'error-log-modal')
    await page.keyboard.press('Escape')
    expect(await page.locator('.log-modal').count()).toBe(0)

    await sendEvent(page, 'dialog', { title: 'Client update required', message: 'portal 7.2 needs client >= 3.1.0', okText: 'Got it' }, 'warning')
    await expect.poll(() => text(page, '.dialog h3')).toBe('Warning')
    expect(await text(page, '.dialog-title')).toBe('Client update required')
    expect(await text(page, '.dialog pre')).toBe('portal 7.2 needs client >= 3.1.0')
    await screenshot(page, 'dialog-warning')
    await page.getByRole('button', { name: 'Got it' }).click()
    expect(await page.locator('.dialog').count()).toBe(0)
  })

  it('shows a forward\'s traffic, a trusted connection\'s link and traffic and a drive\'s waiting files, and warns before a drive with files waiting goes', async () => {
    page = await openPage(browser, served)
    // The client gathers figures only while the page can be seen: it says so at once.
    await expect.poll(async () => (await sentByPage(page)).filter((m) => m.name === 'details-shown').map((m) => m.values)).toEqual([[true]])
    await sendEvent(page, 'phase', 2)
    await sendEvent(page, 'new-request', 'p2p', P2P_UUID, [
      { type: 'p2p', uuid: P2P_UUID, status: 100, body: { objId: 'web', name: 'Intranet', url: '10.0.0.5', port: 443, socket: '127.0.0.1:40000' } },
      { type: 'p2p', uuid: P2P_UUID, status: 100, body: { objId: 'net', name: 'Branch office', p2pMode: 'nat', allowedIps: ['10.20.0.0/16'] } },
    ])
    await sendEvent(page, 'new-request', 'wdc', UUID, [folder('fin', 'Finance', { status: 100, body: { drivePath: 'X:' } })])
    await expect.poll(() => page.locator('.item').count()).toBe(1)
    expect(await page.locator('.item-details').count()).toBe(0)

    await sendEvent(page, 'item-details', [
      { uuid: UUID, objId: 'fin', waitingFiles: 3, uploadingFiles: 1 },
      { uuid: P2P_UUID, objId: 'web', openConnections: 2, bytesOut: 2048, bytesIn: 1048576 },
    ])
    await expect.poll(() => text(page, '.item[data-objid="fin"] .item-details')).toBe('3 files waiting to upload, 1 uploading now')
    await page.locator('.item[data-objid="fin"]').getByTitle('Remove request').click()
    expect(await page.locator('.confirm-popover p').allInnerTexts()).toEqual([
      'Disconnect Finance?',
      '3 files are still waiting to upload. Removing the drive waits up to 30 seconds for them; any left are kept and uploaded when the same share is mounted again.',
    ])
    await screenshot(page, 'drive-files-waiting')
    await page.locator('.confirm-popover').getByRole('button', { name: 'Cancel' }).click()
    expect(await callsOf(page, 'RemoveRequest')).toEqual([])

    await page.getByRole('tab', { name: /Trusted Connections/ }).click()
    await expect.poll(() => text(page, '.item[data-objid="web"] .item-details')).toBe('2 connections · ↑ 2.0 KiB · ↓ 1.0 MiB')
    await sendEvent(page, 'item-details', [{ uuid: P2P_UUID, objId: 'web', openConnections: 0, bytesOut: 4096, bytesIn: 1048576 }])
    await expect.poll(() => text(page, '.item[data-objid="web"] .item-details')).toMatch(/^No open connections · ↑ 4\.0 KiB \(.+\/s\) · ↓ 1\.0 MiB$/)
    await screenshot(page, 'forward-traffic')

    // A trusted connection: its traffic and handshake, then "reconnecting…"
    // while its stream is redialled, then back with the count.
    const natLine = () => text(page, '.item[data-objid="net"] .item-details')
    await sendEvent(page, 'item-details', [{ uuid: P2P_UUID, objId: 'net', reconnecting: false, reconnects: 0, bytesOut: 0, bytesIn: 0 }])
    await expect.poll(natLine).toBe('↑ 0 B · ↓ 0 B · no handshake yet')
    await sendEvent(page, 'item-details', [{ uuid: P2P_UUID, objId: 'net', reconnecting: false, reconnects: 0, bytesOut: 3072, bytesIn: 2 * 1024 ** 2, handshakeAgeSec: 75 }])
    await expect.poll(natLine).toMatch(/^↑ 3\.0 KiB \(.+\/s\) · ↓ 2\.0 MiB \(.+\/s\) · handshake 1 min ago$/)
    await screenshot(page, 'nat-traffic')
    await sendEvent(page, 'item-details', [{ uuid: P2P_UUID, objId: 'net', reconnecting: true, reconnects: 0 }])
    await expect.poll(natLine).toBe('Reconnecting…')
    expect(await page.locator('.item[data-objid="net"] .item-details.reconnecting').count()).toBe(1)
    await screenshot(page, 'nat-reconnecting')
    await sendEvent(page, 'item-details', [{ uuid: P2P_UUID, objId: 'net', reconnecting: false, reconnects: 1, bytesOut: 4096, bytesIn: 2 * 1024 ** 2, handshakeAgeSec: 3 }])
    await expect.poll(natLine).toBe('↑ 4.0 KiB · ↓ 2.0 MiB · handshake 3 s ago · reconnected 1 time')
    expect(await page.locator('.item[data-objid="net"] .item-details.reconnecting').count()).toBe(0)
  })

  it('asks whether a new portal may use the client, one question at a time, and sends the answers', async () => {
    page = await openPage(browser, served)
    await sendEvent(page, 'portal-approval', 1, 'https://portal.corp.example', 'Allow https://portal.corp.example to use Caldrix Client?')
    await sendEvent(page, 'portal-approval', 2, 'https://other.example:8443', 'Allow https://other.example:8443 to use Caldrix Client?')
    await sendEvent(page, 'portal-approval', 3, 'https://gone.example', 'Allow https://gone.example to use Caldrix Client?')
    await expect.poll(() => text(page, '.approval h3')).toBe('Allow https://portal.corp.example to use Caldrix Client?')
    expect(await page.locator('.approval').count()).toBe(1)
    await screenshot(page, 'portal-approval')
    await page.getByRole('button', { name: 'Allow' }).click()
    await expect.poll(() => text(page, '.approval h3')).toBe('Allow https://other.example:8443 to use Caldrix Client?')
    // The client withdraws a question it stopped waiting for.
    await sendEvent(page, 'portal-approval-closed', 3)
    await page.getByRole('button', { name: 'Deny' }).click()
    await expect.poll(() => page.locator('.approval').count()).toBe(0)
    await expect.poll(() => callsOf(page, 'AnswerPortalApproval')).toEqual([[1, true], [2, false]])
  })

  it('switches to dark mode in the settings, and starts dark next time before asking the client', async () => {
    page = await openPage(browser, served, {
      GetSettings: { value: { theme: 'caldrix' } },
      GetAutostartStatus: { value: false },
      EnableAutostart: { error: 'autostart: permission denied' },
    })
    await expect.poll(() => page.evaluate(() => document.documentElement.dataset.theme)).toBe('caldrix')
    await page.getByTitle('Settings').click()
    await expect.poll(() => text(page, '.settings-view h2')).toBe('Settings')
    expect(await page.locator('.setting').first().innerText()).toContain('Start Caldrix Client automatically when Linux starts')
    expect(await text(page, '.log-path')).toBe('/tmp/CaldrixClient/20250115/cxclient_20250115.log')

    await page.getByRole('switch', { name: 'Dark mode' }).check()
    await expect.poll(() => callsOf(page, 'SaveSettings')).toEqual([[{ theme: 'caldrixDark' }]])
    expect(await page.evaluate(() => [document.documentElement.dataset.theme, localStorage.getItem('theme')])).toEqual(['caldrixDark', 'caldrixDark'])
    expect(await page.evaluate(() => getComputedStyle(document.querySelector('.app')!).backgroundColor)).toBe('rgb(30, 30, 30)')

    // The client refuses: the switch goes back.
    const autostart = page.getByRole('switch', { name: 'Launch at startup' })
    await autostart.click()
    await expect.poll(() => callsOf(page, 'EnableAutostart')).toEqual([[]])
    await expect.poll(() => autostart.isChecked()).toBe(false)

    await page.getByRole('button', { name: /EULA & Third-party Licenses/ }).click()
    expect(await page.locator('.eula-text').inputValue()).toContain('Third-party components')
    await page.locator('.settings-view').evaluate((el) => el.scrollTo(0, 0))
    await screenshot(page, 'settings-dark')
    await page.getByTitle('Settings').click()
    // Opening and closing the settings re-reads the autostart entry.
    await expect.poll(async () => (await callsOf(page, 'GetAutostartStatus')).length).toBe(3)
    await page.close()

    page = await openPage(browser, served, { GetSettings: 'hang' })
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe('caldrixDark')
    await sendEvent(page, 'new-request', 'wdc', UUID, [folder('fin', 'Finance', { status: 2, secret: 'K7Q-29XD', isMaster: true }), folder('hr', 'HR', { status: 100, body: { drivePath: 'Y:' } })])
    await expect.poll(() => page.locator('.item').count()).toBe(2)
    await screenshot(page, 'shared-folders-dark')
  })
})
