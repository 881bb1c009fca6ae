import { dialogHeading, dialogSeverity } from '../logic/present'
import type { DialogData } from '../logic/types'
import { openExternal } from '../clipboard'
import { severityIcon } from './icons'
import { Modal } from './overlay'

export function DialogView(props: { data: DialogData; severity?: string; onClose: () => void }) {
  const tone = dialogSeverity(props.severity)
  const Icon = severityIcon[tone]
  const ok = () => {
    if (props.data.downloadUrl) openExternal(props.data.downloadUrl)
    props.onClose()
  }
  return (
    <Modal onClose={props.onClose} class={`dialog dialog-${tone}`} label={dialogHeading(props.severity)} closeText="✕">
      <div class="dialog-head">
        <span class="dialog-icon">
          <Icon size={22} />
        </span>
        <div>
          <h3>{dialogHeading(props.severity)}</h3>
          {props.data.title && <p class="dialog-title">{props.data.title}</p>}
        </div>
      </div>
      <div class="dialog-details">
        <span>Details:</span>
        <pre class="selectable">{props.data.message ?? ''}</pre>
      </div>
      <div class="actions">
        <button type="button" class={`btn btn-${tone}`} onClick={ok}>
          {props.data.okText || 'OK'}
        </button>
      </div>
    </Modal>
  )
}
