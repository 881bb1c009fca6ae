// Bound calls whose failures have a prescribed recovery.

export type Call = (method: string, ...args: unknown[]) => Promise<unknown>

/** Asks the client to remove an entry; the page itself waits for "remove-request". */
export async function requestRemoval(call: Call, uuid: string, objId: string): Promise<void> {
  try {
    await call('RemoveRequest', uuid, objId)
  } catch {
    // The client may no longer know the item; remove the whole request then.
    await call('RemoveRequest', uuid).catch(() => undefined)
  }
}

/** Switches autostart; reports the position the switch must show afterwards. */
export async function switchAutostart(call: Call, wanted: boolean, previous: boolean): Promise<boolean> {
  try {
    await call(wanted ? 'EnableAutostart' : 'DisableAutostart')
    return wanted
  } catch {
    return previous
  }
}
