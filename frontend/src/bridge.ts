// Message bridge between the page and the desktop client.
//
// page -> app: postMessage(JSON text) of {kind:"event", name, values} or
//              {kind:"call", id, method, args}
// app -> page: window.__caldrixBridge.receive({kind:"event", name, values})
//              or {kind:"result", id, ok, value | error}

type Handler = (...values: any[]) => void

interface Transport {
  postMessage(text: string): void
}

interface EventMessage {
  kind: 'event'
  name: string
  values?: unknown[]
}

interface ResultMessage {
  kind: 'result'
  id: number
  ok: boolean
  value?: unknown
  error?: string
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { caldrix?: Transport } }
    __caldrixFakeBridge?: Transport
    __caldrixBridge?: { receive(message: unknown): void }
  }
}

const listeners = new Map<string, Set<Handler>>()
const pending = new Map<number, { resolve(value: unknown): void; reject(error: Error): void }>()
let nextId = 1

// Looked up on every send: the web view or a test may install it late.
function transport(): Transport | null {
  return window.webkit?.messageHandlers?.caldrix ?? window.__caldrixFakeBridge ?? null
}

function post(message: object): boolean {
  const t = transport()
  if (!t) return false
  t.postMessage(JSON.stringify(message))
  return true
}

function dispatch(name: string, values: unknown[]): void {
  for (const handler of [...(listeners.get(name) ?? [])]) {
    try {
      handler(...values)
    } catch (err) {
      console.error(`handler for "${name}" failed`, err)
    }
  }
}

export function on(name: string, handler: Handler): () => void {
  let set = listeners.get(name)
  if (!set) listeners.set(name, (set = new Set()))
  set.add(handler)
  return () => {
    set.delete(handler)
  }
}

/** Sends an event to the client; the page's own listeners hear it too, like on a shared bus. */
export function emit(name: string, ...values: unknown[]): void {
  post({ kind: 'event', name, values })
  dispatch(name, values)
}

export function call<T = unknown>(method: string, ...args: unknown[]): Promise<T> {
  const id = nextId++
  return new Promise<T>((resolve, reject) => {
    pending.set(id, { resolve: resolve as (v: unknown) => void, reject })
    let sent = false
    try {
      sent = post({ kind: 'call', id, method, args })
    } catch (err) {
      pending.delete(id)
      reject(err instanceof Error ? err : new Error(String(err)))
      return
    }
    if (!sent) {
      pending.delete(id)
      reject(new Error('bridge unavailable'))
    }
  })
}

export function receive(raw: unknown): void {
  let message: EventMessage | ResultMessage
  try {
    message = (typeof raw === 'string' ? JSON.parse(raw) : raw) as EventMessage | ResultMessage
  } catch {
    return
  }
  if (!message || typeof message !== 'object') return
  if (message.kind === 'event' && typeof message.name === 'string') {
    dispatch(message.name, Array.isArray(message.values) ? message.values : [])
  } else if (message.kind === 'result') {
    const waiter = pending.get(message.id)
    if (!waiter) return
    pending.delete(message.id)
    if (message.ok) waiter.resolve(message.value)
    else waiter.reject(new Error(message.error ?? 'call failed'))
  }
}

window.__caldrixBridge = { receive }
