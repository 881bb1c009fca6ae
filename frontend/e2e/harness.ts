// Runs the built page in Debian's Chromium with a scripted stand-in for the
// desktop client on the other side of the bridge.
import { existsSync } from 'node:fs'
import { mkdir, mkdtemp, readFile, rm } from 'node:fs/promises'
import { createServer, type Server } from 'node:http'
import { tmpdir } from 'node:os'
import { extname, join, normalize, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium, type BrowserContext, type Page } from 'playwright-core'

const root = resolve(fileURLToPath(new URL('..', import.meta.url)))
export const distDir = join(root, 'dist')
export const resultsDir = join(root, 'test-results')
export const chromiumPath = process.env.CHROMIUM_PATH ?? '/usr/bin/chromium'
export const WINDOW = { width: 782, height: 532 }

const types: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
}

export interface Served {
  url: string
  close(): Promise<void>
}

/** Serves dist/ on a loopback port chosen by the system. */
export async function serveDist(): Promise<Served> {
  if (!existsSync(join(distDir, 'index.html'))) throw new Error(`${distDir}/index.html missing: run "npm run build" first`)
  const server: Server = createServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '')
    const file = join(distDir, path === '/' ? 'index.html' : path)
    try {
      if (!file.startsWith(distDir)) throw new Error('outside')
      const body = await readFile(file)
      res.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' })
      res.end(body)
    } catch {
      res.writeHead(404).end()
    }
  })
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok))
  const address = server.address()
  if (!address || typeof address === 'string') throw new Error('no address')
  return {
    url: `http://127.0.0.1:${address.port}/`,
    close: () => new Promise<void>((ok) => server.close(() => ok())),
  }
}

export interface Browser {
  context: BrowserContext
  close(): Promise<void>
}

export async function launchBrowser(): Promise<Browser> {
  if (!existsSync(chromiumPath)) throw new Error(`${chromiumPath} missing: apt-get install -y --no-install-recommends chromium`)
  await mkdir(resultsDir, { recursive: true })
  const profile = await mkdtemp(join(tmpdir(), 'caldrix-page-'))
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    viewport: WINDOW,
    colorScheme: 'light',
    timezoneId: 'Europe/Berlin',
  })
  return {
    context,
    async close() {
      await context.close()
      await rm(profile, { recursive: true, force: true })
    },
  }
}

/**
 * Answers of the fake client, looked up as "Method/argument count" first and
 * then as "Method". A method without an answer resolves with null; "hang"
 * never answers.
 */
export type Answer = { value: unknown } | { error: string } | 'hang'
export type Answers = Record<string, Answer>

export interface Sent {
  kind: 'event' | 'call'
  name?: string
  method?: string
  id?: number
  values?: unknown[]
  args?: unknown[]
}

export const defaultAnswers: Answers = {
  GetAppInfo: {
    value: {
      name: 'Caldrix Client',
      version: '3.0.2',
      docs: '',
      logPath: '/tmp/CaldrixClient/20250115/cxclient_20250115.log',
      eula: 'Caldrix Client licence notice.\n\nThird-party components: preact (MIT), Montserrat (OFL-1.1).',
    },
  },
  GetOS: { value: 'linux' },
  GetSettings: { value: { theme: 'caldrix' } },
  GetAutostartStatus: { value: false },
}

function installFakeClient(answers: Answers) {
  const sent: unknown[] = []
  const w = window as any
  w.__fakeClient = { sent, answers }
  w.__caldrixFakeBridge = {
    postMessage(text: string) {
      const msg = JSON.parse(text)
      sent.push(msg)
      if (msg.kind !== 'call') return
      const answer = w.__fakeClient.answers[`${msg.method}/${msg.args.length}`] ?? w.__fakeClient.answers[msg.method]
      if (answer === 'hang') return
      const reply =
        answer && 'error' in answer
          ? { kind: 'result', id: msg.id, ok: false, error: answer.error }
          : { kind: 'result', id: msg.id, ok: true, value: answer ? answer.value : null }
      setTimeout(() => w.__caldrixBridge.receive(reply), 5)
    },
  }
}

const errorsOf = new WeakMap<Page, string[]>()

/** Uncaught errors the page has thrown so far. */
export function pageErrors(page: Page): string[] {
  return errorsOf.get(page) ?? []
}

export async function openPage(browser: Browser, served: Served, answers: Answers = {}): Promise<Page> {
  const page = await browser.context.newPage()
  const errors: string[] = []
  errorsOf.set(page, errors)
  page.on('pageerror', (err) => errors.push(err.message))
  await page.addInitScript(installFakeClient, { ...defaultAnswers, ...answers })
  await page.goto(served.url)
  return page
}

/** The client pushes an event to the page. */
export async function sendEvent(page: Page, name: string, ...values: unknown[]): Promise<void> {
  await page.evaluate((msg) => (window as any).__caldrixBridge.receive(msg), { kind: 'event', name, values })
}

export async function sentByPage(page: Page): Promise<Sent[]> {
  return page.evaluate(() => (window as any).__fakeClient.sent)
}

export async function callsOf(page: Page, method: string): Promise<unknown[][]> {
  return (await sentByPage(page)).filter((m) => m.kind === 'call' && m.method === method).map((m) => m.args ?? [])
}

export async function screenshot(page: Page, name: string): Promise<void> {
  await page.screenshot({ path: join(resultsDir, `${name}.png`), animations: 'disabled' })
}
