import { badgeText, badgeTone } from '../logic/status'
import { SpinnerIcon } from './icons'

export function StatusBadge(props: { status: number; type: string | undefined; onClick: () => void }) {
  const tone = badgeTone(props.status)
  return (
    <button type="button" class={`badge badge-${tone} status-badge`} title="Show log" onClick={props.onClick}>
      {tone === 'primary' && <SpinnerIcon size={12} />}
      <span>{badgeText(props.status, props.type)}</span>
      {tone === 'info' && (
        <span class="dots" aria-hidden="true">
          <i />
          <i />
          <i />
        </span>
      )}
    </button>
  )
}
