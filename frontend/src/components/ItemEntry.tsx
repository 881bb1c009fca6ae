import { useRef, useState } from 'preact/hooks'
import { requestRemoval } from '../logic/actions'
import { fileErrorsNewestFirst } from '../logic/lists'
import { browserAddress, proxyTarget } from '../logic/present'
import { enabledEntries, scheduleText } from '../logic/schedule'
import { driveDetailsText, forwardDetailsText, natDetailsText, removalWarning } from '../logic/details'
import { isConnected, Status } from '../logic/status'
import type { ItemView, RequestEntry } from '../logic/types'
import { localTimeText } from '../logic/time'
import { openExternal, writeClipboard } from '../clipboard'
import { useActions, useItemDetails } from './context'
import { countdownRows, CountdownChip, useCountdown } from './Countdown'
import {
  ArrowRightIcon,
  CheckIcon,
  CopyIcon,
  DriveIcon,
  ExternalIcon,
  FileIcon,
  InfoIcon,
  LinkIcon,
  TrashIcon,
} from './icons'
import { LogModal } from './LogModal'
import { Popover } from './overlay'
import { StatusBadge } from './StatusBadge'

export function ItemEntry(props: { entry: RequestEntry; item: ItemView }) {
  const { entry, item } = props
  const body = item.body
  const isP2p = entry.type === 'p2p'
  const isNat = body.p2pMode === 'nat'
  const connected = isConnected(item.status)
  const countdown = useCountdown(body, connected, isP2p)
  const [logOpen, setLogOpen] = useState(false)
  const details = useItemDetails(entry.uuid, body.objId)
  const detailsLine = isP2p ? (isNat ? natDetailsText(details) : forwardDetailsText(details)) : driveDetailsText(details)
  const waitingWarning = isP2p ? null : removalWarning(details)

  return (
    <div class={`item status-${item.status}`} data-objid={body.objId ?? ''}>
      <div class="item-head">
        <ResourceInfo item={item} isNat={isNat} isP2p={isP2p} countdown={countdown} />
        <div class="item-title">
          <span class="item-name" title={body.name ?? ''}>
            {body.name || body.url || entry.uuid}
          </span>
          {!isP2p && body.name && body.url && (
            <span class="item-sub" title={body.url}>
              {body.url}
            </span>
          )}
          {isP2p && (
            <span class="item-tags">
              {isNat ? (
                <span class="chip mode" title="Trusted Network (NAT): reachable destinations through the tunnel">
                  NAT
                </span>
              ) : (
                <span class="chip mode" title="Local Proxy: 1:1 local port forward">
                  Local Proxy
                </span>
              )}
              {countdown && <CountdownChip countdown={countdown} />}
            </span>
          )}
        </div>
        <StatusBadge status={item.status} type={item.type ?? entry.type} onClick={() => setLogOpen(true)} />
        <RemoveButton entry={entry} item={item} connected={connected} warning={waitingWarning} />
      </div>
      {item.status !== Status.ERROR && <ItemContent entry={entry} item={item} isP2p={isP2p} isNat={isNat} />}
      {item.status !== Status.ERROR && detailsLine && (
        <div class={`item-details ${details?.waitingFiles ? 'waiting' : ''} ${details?.reconnecting ? 'reconnecting' : ''}`} role="status">
          {detailsLine}
        </div>
      )}
      {entry.type === 'wdc' && <FileSyncErrors entry={entry} item={item} />}
      {logOpen && <LogModal item={item} onClose={() => setLogOpen(false)} />}
    </div>
  )
}

function ResourceInfo(props: {
  item: ItemView
  isNat: boolean
  isP2p: boolean
  countdown: ReturnType<typeof useCountdown>
}) {
  const { body } = props.item
  const anchor = useRef<HTMLButtonElement>(null)
  const [open, setOpen] = useState(false)
  const Icon = props.isP2p ? LinkIcon : DriveIcon

  const rows: [string, string][] = []
  const add = (label: string, value: unknown) => {
    if (value !== undefined && value !== null && value !== '' && value !== 0) rows.push([label, String(value)])
  }
  add('ID', body.objId)
  add('URL', body.url)
  if (!props.isNat) add('Port', body.port)
  add('Origin', body.originUrl)
  if (props.isNat) add('Tunnel IP', body.socket)
  const schedules = enabledEntries(body.scheduleList)
  const now = Date.now()
  schedules.forEach((entry, i) => rows.push([schedules.length > 1 ? `Schedule ${i + 1}` : 'Schedule', scheduleText(entry, now)]))
  if (props.countdown) rows.push(...countdownRows(props.countdown))

  return (
    <div class="item-icon">
      <Icon size={20} />
      <button ref={anchor} type="button" class="info-button" title="Resource info" onClick={() => setOpen(!open)}>
        <InfoIcon size={12} />
      </button>
      {open && (
        <Popover anchor={anchor} onClose={() => setOpen(false)} class="info-popover">
          <h4>{body.name || 'Resource Info'}</h4>
          <dl>
            {rows.map(([label, value]) => (
              <>
                <dt>{label}</dt>
                <dd>{value}</dd>
              </>
            ))}
          </dl>
        </Popover>
      )}
    </div>
  )
}

function RemoveButton(props: { entry: RequestEntry; item: ItemView; connected: boolean; warning: string | null }) {
  const { call } = useActions()
  const anchor = useRef<HTMLButtonElement>(null)
  const [confirming, setConfirming] = useState(false)
  const remove = () => {
    setConfirming(false)
    void requestRemoval(call, props.entry.uuid, props.item.body.objId ?? props.item.key)
  }
  return (
    <>
      <button
        ref={anchor}
        type="button"
        class="icon-button remove"
        title="Remove request"
        onClick={() => (props.connected || props.warning ? setConfirming(!confirming) : remove())}
      >
        <TrashIcon size={15} />
      </button>
      {confirming && (
        <Popover anchor={anchor} onClose={() => setConfirming(false)} align="end" class="confirm-popover">
          <p>Disconnect {props.item.body.name || props.entry.uuid}?</p>
          {props.warning && <p class="confirm-warning">{props.warning}</p>}
          <div class="actions">
            <button type="button" class="btn btn-ghost" onClick={() => setConfirming(false)}>
              Cancel
            </button>
            <button type="button" class="btn btn-error" onClick={remove}>
              Remove
            </button>
          </div>
        </Popover>
      )}
    </>
  )
}

function CopyButton(props: { text: string; title: string }) {
  const [done, setDone] = useState(false)
  const copy = () =>
    writeClipboard(props.text).then(
      () => {
        setDone(true)
        setTimeout(() => setDone(false), 1500)
      },
      () => undefined,
    )
  return (
    <button type="button" class="icon-button" title={props.title} onClick={copy}>
      {done ? <CheckIcon size={14} /> : <CopyIcon size={14} />}
    </button>
  )
}

function Placeholder() {
  return <span class="placeholder" aria-hidden="true" />
}

function ItemContent(props: { entry: RequestEntry; item: ItemView; isP2p: boolean; isNat: boolean }) {
  const { call } = useActions()
  const { body } = props.item

  if (!props.isP2p) {
    const open = () => call('OpenVolume', props.entry.uuid, body.objId ?? props.item.key).catch(() => undefined)
    return (
      <div class="item-content">
        <span class="content-label">Mounted on</span>
        {body.drivePath ? (
          <span
            class="drive-path"
            role="button"
            tabIndex={0}
            title={body.drivePath}
            onClick={open}
            onKeyDown={(e) => {
              if (e.key === 'Enter' || e.key === ' ') {
                e.preventDefault()
                void open()
              }
            }}
          >
            <DriveIcon size={14} />
            {body.drivePath}
          </span>
        ) : (
          <Placeholder />
        )}
      </div>
    )
  }

  if (props.isNat) {
    const destinations = body.allowedIps ?? []
    return (
      <div class="item-content nat">
        <span class="content-label">Reachable destinations</span>
        {destinations.length === 0 ? (
          <Placeholder />
        ) : (
          <ul class="destinations">
            {destinations.map((d) => (
              <li key={d}>
                <code>{d}</code>
                <CopyButton text={d} title="Copy destination" />
              </li>
            ))}
          </ul>
        )}
      </div>
    )
  }

  return (
    <div class="item-content proxy">
      <code class="proxy-target" title={proxyTarget(body.url, body.port)}>
        {proxyTarget(body.url, body.port)}
      </code>
      <ArrowRightIcon size={14} class="arrow" />
      {body.socket ? (
        <>
          <input
            class="local-address"
            readOnly
            value={body.socket}
            aria-label="Local address"
            onFocus={(e) => (e.currentTarget as HTMLInputElement).select()}
          />
          <CopyButton text={body.socket} title="Copy local address" />
          <button
            type="button"
            class="icon-button"
            title="Open in browser"
            onClick={() => openExternal(browserAddress(body.socket ?? ''))}
          >
            <ExternalIcon size={14} />
          </button>
        </>
      ) : (
        <Placeholder />
      )}
    </div>
  )
}

function FileSyncErrors(props: { entry: RequestEntry; item: ItemView }) {
  const { call, dispatch } = useActions()
  const errors = fileErrorsNewestFirst(props.item.body)
  if (errors.length === 0) return null
  const objId = props.item.body.objId ?? props.item.key
  return (
    <div class="sync-errors">
      <div class="sync-errors-head">
        <strong>File Sync Errors</strong>
        <span>{errors.length} file(s) failed to sync</span>
      </div>
      <ul>
        {errors.map((e) => {
          const time = localTimeText(e.time)
          return (
            <li
              key={`${e.fileName}@${e.time}`}
              class="sync-error"
              title={`Last time sync: ${time}\nError: ${e.message || 'N/A'}`}
            >
              <FileIcon size={13} />
              <button
                type="button"
                class="file-path"
                title={`Navigate to: ${e.fileName}`}
                onClick={() =>
                  call('OpenVolumeAndSelectFile', props.entry.uuid, objId, e.fileName).catch(() => undefined)
                }
              >
                {e.fileName}
              </button>
              <span class="sync-time">{time}</span>
              <button
                type="button"
                class="icon-button"
                title="Remove error entry"
                onClick={() =>
                  dispatch({ kind: 'dismiss-file-error', uuid: props.entry.uuid, key: props.item.key, path: e.fileName })
                }
              >
                ×
              </button>
            </li>
          )
        })}
      </ul>
    </div>
  )
}
