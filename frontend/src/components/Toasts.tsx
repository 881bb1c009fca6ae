import { toastStyle } from '../logic/present'
import { severityIcon } from './icons'

export interface Toast {
  id: number
  type?: string
  msg?: string
}

export function Toasts(props: { toasts: Toast[] }) {
  return (
    <div class="toasts" aria-live="polite">
      {props.toasts.map((t) => {
        const style = toastStyle(t.type)
        const Icon = severityIcon[style]
        return (
          <div key={t.id} class={`toast toast-${style}`} role="alert">
            <Icon size={16} />
            <span>{t.msg}</span>
          </div>
        )
      })}
    </div>
  )
}
