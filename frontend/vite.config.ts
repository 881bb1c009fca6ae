import preact from '@preact/preset-vite'
import { defineConfig } from 'vite'

// The client serves dist/ from memory under its own URI scheme: every URL must
// be relative and nothing may be fetched from the network.
export default defineConfig({
  base: './',
  plugins: [preact()],
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    emptyOutDir: true,
    modulePreload: { polyfill: false },
  },
})
