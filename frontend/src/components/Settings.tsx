import { useState } from 'preact/hooks'
import { osDisplayName } from '../logic/present'
import type { AppInfo } from '../logic/types'
import { openExternal } from '../clipboard'
import { useActions } from './context'
import { BookIcon, ChevronIcon, FolderIcon } from './icons'

function Switch(props: { checked: boolean; onChange: (on: boolean) => void; label: string }) {
  return (
    <label class="switch">
      <input
        type="checkbox"
        role="switch"
        aria-label={props.label}
        checked={props.checked}
        onChange={(e) => props.onChange((e.currentTarget as HTMLInputElement).checked)}
      />
      <span class="slider" />
    </label>
  )
}

export function SettingsView(props: {
  appInfo: AppInfo
  os: string
  dark: boolean
  onDark: (on: boolean) => void
  autostart: boolean
  onAutostart: (on: boolean) => void
}) {
  const { call } = useActions()
  const [eulaOpen, setEulaOpen] = useState(false)
  const name = props.appInfo.name || 'Caldrix Client'
  return (
    <div class="settings-view">
      <h2>Settings</h2>
      <section class="settings-section">
        <h3>Preferences</h3>
        <div class="setting">
          <div>
            <strong>Launch at startup</strong>
            <p>
              Start {name} automatically when {osDisplayName(props.os)} starts
            </p>
          </div>
          <Switch label="Launch at startup" checked={props.autostart} onChange={props.onAutostart} />
        </div>
        <div class="setting">
          <div>
            <strong>Dark mode</strong>
            <p>Switch between light and dark theme</p>
          </div>
          <Switch label="Dark mode" checked={props.dark} onChange={props.onDark} />
        </div>
      </section>
      <section class="settings-section">
        <h3>About</h3>
        <div class="setting">
          <div>
            <strong>{name}</strong>
            <p>Version {props.appInfo.version}</p>
          </div>
          {props.appInfo.docs && (
            <button type="button" class="btn btn-ghost" onClick={() => openExternal(props.appInfo.docs)}>
              <BookIcon size={14} />
              Documentation
            </button>
          )}
        </div>
        <div class="setting">
          <div class="grow">
            <strong>Log file path</strong>
            <p class="log-path selectable">{props.appInfo.logPath}</p>
          </div>
          <button type="button" class="btn btn-ghost" onClick={() => call('OpenAndSelectLogFile').catch(() => undefined)}>
            <FolderIcon size={14} />
            Show in folder
          </button>
        </div>
      </section>
      <section class="settings-section eula">
        <button type="button" class={`collapse ${eulaOpen ? 'open' : ''}`} aria-expanded={eulaOpen} onClick={() => setEulaOpen(!eulaOpen)}>
          <ChevronIcon size={14} />
          EULA &amp; Third-party Licenses
        </button>
        {eulaOpen &&
          (props.appInfo.eula ? (
            <textarea class="eula-text" readOnly value={props.appInfo.eula} />
          ) : (
            <p class="muted">No license information available.</p>
          ))}
      </section>
    </div>
  )
}
