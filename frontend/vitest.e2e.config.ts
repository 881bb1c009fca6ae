import { defineConfig } from 'vitest/config'

// Browser tests share one Chromium; running them one at a time keeps the
// two-core machines responsive.
export default defineConfig({
  test: {
    include: ['e2e/**/*.e2e.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
})
