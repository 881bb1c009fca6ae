import type { PortalQuestion } from '../logic/approval'
import { Modal } from './overlay'

/** Asks whether a portal may use the client; closing the dialog refuses. */
export function ApprovalDialog(props: { question: PortalQuestion; onAnswer: (allow: boolean) => void }) {
  const deny = () => props.onAnswer(false)
  return (
    <Modal onClose={deny} class="dialog dialog-warning approval" label="Portal approval" closeText="✕">
      <div class="dialog-head">
        <div>
          <h3>{props.question.text}</h3>
          <p class="dialog-title selectable">{props.question.origin}</p>
        </div>
      </div>
      <p>
        This site will receive this device's details (user name, system, device ID and network
        addresses) and may connect shared folders and tunnels. Allow it only if it is your
        organisation's portal.
      </p>
      <div class="actions">
        <button type="button" class="btn btn-ghost" onClick={deny}>
          Deny
        </button>
        <button type="button" class="btn btn-warning" onClick={() => props.onAnswer(true)}>
          Allow
        </button>
      </div>
    </Modal>
  )
}
