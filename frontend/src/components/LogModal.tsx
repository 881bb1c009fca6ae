import { logRow } from '../logic/present'
import type { ItemView } from '../logic/types'
import { Modal } from './overlay'

export function LogModal(props: { item: ItemView; onClose: () => void }) {
  return (
    <Modal onClose={props.onClose} class="log-modal" label="Log">
      <h3>{props.item.body.name || 'Log'}</h3>
      <ol class="log-lines">
        {props.item.logQueue.map((line, i) => (
          <li key={i}>{logRow(line)}</li>
        ))}
      </ol>
    </Modal>
  )
}
