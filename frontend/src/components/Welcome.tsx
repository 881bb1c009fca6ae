const texts = ['Starting', 'System analyzed', 'Waiting for connections']

export function Welcome(props: { step: number }) {
  const step = Math.max(0, Math.min(2, Math.trunc(props.step) || 0))
  return (
    <div class={`welcome step-${step}`}>
      <svg class="welcome-ring" width="112" height="112" viewBox="0 0 112 112" aria-hidden="true">
        <circle class="track" cx="56" cy="56" r="48" />
        <circle class="arc" cx="56" cy="56" r="48" />
        <text x="56" y="56" class="mark" text-anchor="middle" dominant-baseline="central">
          C
        </text>
      </svg>
      <p class="welcome-text">{texts[step]}</p>
      {step === 2 && (
        <div class="dots big" aria-hidden="true">
          <i />
          <i />
          <i />
        </div>
      )}
    </div>
  )
}
