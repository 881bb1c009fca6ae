import { copySecret, visibleSecret } from '../logic/secret'
import type { RequestEntry } from '../logic/types'
import { writeClipboard } from '../clipboard'
import { useActions } from './context'
import { CopyIcon } from './icons'
import { ItemEntry } from './ItemEntry'

export function RequestCard(props: { entry: RequestEntry }) {
  const { entry } = props
  const secret = visibleSecret(entry.items)
  return (
    <section class="card" data-uuid={entry.uuid}>
      {secret && <SecretBox secret={secret} />}
      {entry.items
        .filter((item) => item.isVisible !== false)
        .map((item) => (
          <ItemEntry key={item.key} entry={entry} item={item} />
        ))}
    </section>
  )
}

function SecretBox(props: { secret: string }) {
  const { emit } = useActions()
  return (
    <div class="secret-box">
      <div class="secret-text">
        <span class="secret-label">Secret</span>
        <code class="secret-value">{props.secret}</code>
      </div>
      <button type="button" class="btn btn-primary" onClick={() => void copySecret(props.secret, writeClipboard, emit)}>
        <CopyIcon size={14} />
        Copy
      </button>
    </div>
  )
}
