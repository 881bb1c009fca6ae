import { createContext } from 'preact'
import { useContext } from 'preact/hooks'
import type { Action } from '../logic/store'
import type { Call } from '../logic/actions'
import { detailsKey, type DetailsMap, type ItemDetails } from '../logic/details'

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

/** The cards' live figures, as last pushed by the client. */
export const DetailsContext = createContext<DetailsMap>({})

export function useItemDetails(uuid: string, objId: string | undefined): ItemDetails | undefined {
  const details = useContext(DetailsContext)
  return objId ? details[detailsKey(uuid, objId)] : undefined
}
