import { createContext } from 'preact'
import { useContext } from 'preact/hooks'
import type { Action } from '../logic/store'
import type { Call } from '../logic/actions'

export interface PageActions {
  call: Call
  emit: (name: string, ...values: unknown[]) => void
  dispatch: (action: Action) => void
}

export const ActionsContext = createContext<PageActions | null>(null)

export function useActions(): PageActions {
  const actions = useContext(ActionsContext)
  if (!actions) throw new Error('page actions missing')
  return actions
}
