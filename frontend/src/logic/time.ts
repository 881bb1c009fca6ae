const pad2 = (n: number) => String(n).padStart(2, '0')

/** Wall-clock time of the viewer, as shown in item logs. */
export function localTimeText(ms: number): string {
  const d = new Date(ms)
  return `${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`
}

export { pad2 }
