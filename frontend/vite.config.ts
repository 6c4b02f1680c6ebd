import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The page is built into ../dist, which the program embeds and the mirror serves.
export default defineConfig({
  plugins: [react()],
  base: './',
  build: {
    outDir: '../dist',
    emptyOutDir: true,
  },
  test: {
    include: ['src/**/*.test.{ts,tsx}'],
  },
});
