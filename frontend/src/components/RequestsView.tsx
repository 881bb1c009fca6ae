import { availabilityBanner } from '../logic/present'
import { applySearch } from '../logic/search'
import type { Capabilities, ListName, Lists } from '../logic/types'
import { useActions } from './context'
import { AlertIcon, CloseIcon, ErrorIcon, FolderIcon, SearchIcon, ShieldIcon } from './icons'
import { RequestCard } from './RequestCard'

export function RequestsView(props: {
  lists: Lists
  tab: ListName
  search: string
  onSearch: (text: string) => void
  capabilities: Capabilities | null
}) {
  const { dispatch } = useActions()
  const shown = applySearch(props.lists[props.tab], props.search)
  const banner = availabilityBanner(props.tab, props.capabilities, props.lists.p2p)
  const tabs: { name: ListName; label: string; Icon: typeof ShieldIcon }[] = [
    { name: 'p2p', label: 'Trusted Connections', Icon: ShieldIcon },
    { name: 'webdav', label: 'Shared Folders', Icon: FolderIcon },
  ]

  return (
    <div class="requests-view">
      <header class="toolbar">
        <nav class="tabs" role="tablist">
          {tabs.map(({ name, label, Icon }) => (
            <button
              key={name}
              type="button"
              role="tab"
              aria-selected={props.tab === name}
              class={`tab ${props.tab === name ? 'active' : ''}`}
              onClick={() => dispatch({ kind: 'tab', tab: name })}
            >
              <Icon size={15} />
              {label}
              {props.lists[name].length > 0 && <span class="tab-count">{props.lists[name].length}</span>}
            </button>
          ))}
        </nav>
        <label class="search">
          <SearchIcon size={14} />
          <input
            type="text"
            placeholder="Search..."
            value={props.search}
            onInput={(e) => props.onSearch((e.currentTarget as HTMLInputElement).value)}
          />
          {props.search && (
            <button type="button" class="clear" title="Clear search" onClick={() => props.onSearch('')}>
              <CloseIcon size={12} />
            </button>
          )}
        </label>
      </header>
      {banner && (
        <div class={`banner banner-${banner.tone}`} role="status">
          {banner.tone === 'error' ? <ErrorIcon size={18} /> : <AlertIcon size={18} />}
          <div>
            <strong>{banner.title}</strong>
            {banner.reason && <p class="banner-reason">{banner.reason}</p>}
          </div>
        </div>
      )}
      <div class="list">
        {shown.length === 0 ? (
          <div class="empty">
            <div class="empty-icon">{props.tab === 'p2p' ? <ShieldIcon size={28} /> : <FolderIcon size={28} />}</div>
            <strong>No connections found</strong>
            <span>Waiting for connections</span>
          </div>
        ) : (
          shown.map((entry) => <RequestCard key={entry.uuid} entry={entry} />)
        )}
      </div>
    </div>
  )
}
