import type { ComponentChildren, RefObject } from 'preact'
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks'
import { CloseIcon } from './icons'

/**
 * A popover pinned to its anchor. It is fixed-positioned because the request
 * list scrolls and would otherwise clip it.
 */
export function Popover(props: {
  anchor: RefObject<HTMLElement | null>
  onClose: () => void
  children: ComponentChildren
  class?: string
  align?: 'start' | 'end'
}) {
  const ref = useRef<HTMLDivElement>(null)
  const [pos, setPos] = useState<{ top: number; left: number } | null>(null)

  useLayoutEffect(() => {
    const a = props.anchor.current?.getBoundingClientRect()
    const el = ref.current
    if (!a || !el) return
    const margin = 8
    const w = el.offsetWidth
    const h = el.offsetHeight
    let left = props.align === 'end' ? a.right - w : a.left
    left = Math.max(margin, Math.min(left, window.innerWidth - w - margin))
    let top = a.bottom + 6
    if (top + h > window.innerHeight - margin) top = Math.max(margin, a.top - h - 6)
    setPos({ top, left })
  }, [])

  useEffect(() => {
    const outside = (e: Event) => {
      const t = e.target as Node
      if (ref.current?.contains(t) || props.anchor.current?.contains(t)) return
      props.onClose()
    }
    const key = (e: KeyboardEvent) => e.key === 'Escape' && props.onClose()
    const scroll = () => props.onClose()
    document.addEventListener('mousedown', outside, true)
    document.addEventListener('keydown', key)
    document.addEventListener('scroll', scroll, true)
    return () => {
      document.removeEventListener('mousedown', outside, true)
      document.removeEventListener('keydown', key)
      document.removeEventListener('scroll', scroll, true)
    }
  }, [props.onClose])

  return (
    <div
      ref={ref}
      role="dialog"
      class={`popover ${props.class ?? ''}`}
      style={pos ? { top: `${pos.top}px`, left: `${pos.left}px` } : { visibility: 'hidden', top: '0', left: '0' }}
    >
      {props.children}
    </div>
  )
}

export function Modal(props: {
  onClose: () => void
  children: ComponentChildren
  class?: string
  label?: string
  closeText?: string
}) {
  useEffect(() => {
    const key = (e: KeyboardEvent) => e.key === 'Escape' && props.onClose()
    document.addEventListener('keydown', key)
    return () => document.removeEventListener('keydown', key)
  }, [props.onClose])

  return (
    <div class="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && props.onClose()}>
      <div class={`modal ${props.class ?? ''}`} role="dialog" aria-modal="true" aria-label={props.label}>
        <button type="button" class="modal-close" title="Close" onClick={props.onClose}>
          {props.closeText ?? <CloseIcon size={16} />}
        </button>
        {props.children}
      </div>
    </div>
  )
}
