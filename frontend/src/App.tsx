import { useCallback, useEffect, useMemo, useReducer, useRef, useState } from 'preact/hooks'
import { call, emit, on } from './bridge'
import { switchAutostart } from './logic/actions'
import { nextDetails, type DetailsMap } from './logic/details'
import { addQuestion, answerQuestion, dropQuestion, questionFrom, type PortalQuestion } from './logic/approval'
import { hasRequests } from './logic/lists'
import { initialState, reducer } from './logic/store'
import { applyTheme, isTheme, startTheme, themeForSwitch, type Theme } from './logic/theme'
import type { Alert, AppInfo, Capabilities, DialogData, RequestItem } from './logic/types'
import { ActionsContext, DetailsContext, type PageActions } from './components/context'
import { ApprovalDialog } from './components/ApprovalDialog'
import { DialogView } from './components/DialogView'
import { GearIcon } from './components/icons'
import { RequestsView } from './components/RequestsView'
import { SettingsView } from './components/Settings'
import { Toasts, type Toast } from './components/Toasts'
import { Welcome } from './components/Welcome'

export const TOAST_MS = 5000

const prefersDark = () => window.matchMedia?.('(prefers-color-scheme: dark)').matches ?? false

function currentTheme(): Theme {
  const attr = document.documentElement.getAttribute('data-theme')
  return isTheme(attr) ? attr : startTheme(undefined, prefersDark())
}

export function App() {
  const [state, dispatch] = useReducer(reducer, undefined, initialState)
  const [capabilities, setCapabilities] = useState<Capabilities | null>(null)
  const [appInfo, setAppInfo] = useState<AppInfo>({ name: '', version: '', docs: '', logPath: '', eula: '' })
  const [os, setOs] = useState('')
  const [step, setStep] = useState(0)
  const [search, setSearch] = useState('')
  const [settingsOpen, setSettingsOpen] = useState(false)
  const [toasts, setToasts] = useState<Toast[]>([])
  const [dialog, setDialog] = useState<{ data: DialogData; severity: string } | null>(null)
  const [questions, setQuestions] = useState<PortalQuestion[]>([])
  const [theme, setTheme] = useState<Theme>(currentTheme)
  const settings = useRef<Record<string, unknown>>({})
  const [autostart, setAutostart] = useState(false)
  const [details, setDetails] = useState<DetailsMap>({})
  const lastToastId = useRef(0)

  const actions = useMemo<PageActions>(() => ({ call, emit, dispatch }), [])

  useEffect(() => {
    const offs = [
      on('capabilities', (caps: Capabilities) => setCapabilities(caps ?? null)),
      on('phase', (value: unknown) => setStep(Number(value) || 0)),
      on('new-request', (type: string, uuid: string, items: RequestItem[]) =>
        dispatch({ kind: 'new', type, uuid, items, now: Date.now() }),
      ),
      on('update-request', (type: string, uuid: string, items: RequestItem[], message?: string, objId?: string) =>
        dispatch({ kind: 'update', type, uuid, items, message, objId, now: Date.now() }),
      ),
      on('webdav-error', (uuid: string, objId: string, path: string, message: string) =>
        dispatch({ kind: 'file-error', uuid, objId, path, message, now: Date.now() }),
      ),
      on('remove-request', (uuid: string, objId?: string, type?: string) => dispatch({ kind: 'remove', uuid, objId, type })),
      on('alert', (alert: Alert) => {
        // Ids are arrival times; two alerts in one millisecond still need distinct ids.
        const id = Math.max(Date.now(), lastToastId.current + 1)
        lastToastId.current = id
        setToasts((list) => [...list, { id, type: alert?.type, msg: alert?.msg }])
        setTimeout(() => setToasts((list) => list.filter((t) => t.id !== id)), TOAST_MS)
      }),
      on('dialog', (data: DialogData, severity?: string) => setDialog({ data: data ?? {}, severity: severity || 'info' })),
      on('portal-approval', (id: unknown, origin: unknown, text: unknown) =>
        setQuestions((list) => addQuestion(list, questionFrom(id, origin, text))),
      ),
      on('portal-approval-closed', (id: unknown) => setQuestions((list) => dropQuestion(list, id))),
      on('item-details', (records: unknown) => setDetails((previous) => nextDetails(previous, records, Date.now()))),
    ]
    // The client gathers the cards' figures only while they can be seen.
    const tellShown = () => emit('details-shown', document.visibilityState === 'visible')
    document.addEventListener('visibilitychange', tellShown)
    const offAll = () => {
      offs.forEach((off) => off())
      document.removeEventListener('visibilitychange', tellShown)
    }
    window.addEventListener('pagehide', offAll)
    emit('ui-ready')
    tellShown()

    call<AppInfo>('GetAppInfo').then((info) => info && setAppInfo((prev) => ({ ...prev, ...info })), () => undefined)
    call<string>('GetOS').then((name) => setOs(typeof name === 'string' ? name : ''), () => undefined)
    call<Record<string, unknown>>('GetSettings').then(
      (saved) => {
        settings.current = saved && typeof saved === 'object' ? saved : {}
        const chosen = startTheme(settings.current.theme, prefersDark())
        applyTheme(chosen)
        setTheme(chosen)
      },
      () => undefined,
    )
    return () => {
      window.removeEventListener('pagehide', offAll)
      offAll()
    }
  }, [])

  // The switch mirrors the real entry, which may change outside the page.
  useEffect(() => {
    call<boolean>('GetAutostartStatus').then((on) => setAutostart(on === true), () => undefined)
  }, [settingsOpen])

  const onDark = useCallback((dark: boolean) => {
    const next = themeForSwitch(dark)
    applyTheme(next)
    setTheme(next)
    settings.current = { ...settings.current, theme: next }
    call('SaveSettings', settings.current).catch(() => undefined)
  }, [])

  const onAutostart = useCallback(
    (wanted: boolean) => {
      const previous = autostart
      setAutostart(wanted)
      void switchAutostart(call, wanted, previous).then(setAutostart)
    },
    [autostart],
  )

  const view = settingsOpen ? 'settings' : hasRequests(state.lists) ? 'requests' : 'welcome'

  return (
    <ActionsContext.Provider value={actions}>
      <div class={`app view-${view}`}>
        <main class="main">
          {view === 'welcome' && <Welcome step={step} />}
          {view === 'requests' && (
            <DetailsContext.Provider value={details}>
              <RequestsView
                lists={state.lists}
                tab={state.tab}
                search={search}
                onSearch={setSearch}
                capabilities={capabilities}
              />
            </DetailsContext.Provider>
          )}
          {view === 'settings' && (
            <SettingsView
              appInfo={appInfo}
              os={os}
              dark={theme === 'caldrixDark'}
              onDark={onDark}
              autostart={autostart}
              onAutostart={onAutostart}
            />
          )}
        </main>
        <footer class="bottom-bar">
          <button
            type="button"
            class={`icon-button gear ${settingsOpen ? 'active' : ''}`}
            title="Settings"
            aria-pressed={settingsOpen}
            onClick={() => setSettingsOpen(!settingsOpen)}
          >
            <GearIcon size={17} />
          </button>
          <span class="notice">
            © {new Date().getFullYear()} Caldrix Secure Access · Client v{appInfo.version}
          </span>
        </footer>
        <Toasts toasts={toasts} />
        {dialog && <DialogView data={dialog.data} severity={dialog.severity} onClose={() => setDialog(null)} />}
        {questions.length > 0 && (
          <ApprovalDialog
            key={questions[0].id}
            question={questions[0]}
            onAnswer={(allow) => {
              const id = questions[0].id
              setQuestions((list) => dropQuestion(list, id))
              void answerQuestion(call, id, allow)
            }}
          />
        )}
      </div>
    </ActionsContext.Provider>
  )
}
