/// <reference types="vitest/config" />
import { readFileSync } from 'node:fs';
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// Production values; they must stay identical to cmake/settings.cmake. The CMake build writes the
// configured values to <build>/generated/interface_settings.json and points
// TALVEX_INTERFACE_SETTINGS at that file.
const productionSettings = {
  VERSION: '0.16.5',
  CDN_URL: 'https://cdn.talvex.com',
  OIDC_ISSUER_URL: 'https://id.talvex.com',
  ACCOUNT_PORTAL_URL: 'https://account.talvex.com',
  API_URL: 'https://api.talvex.com',
  API_LIVE_URL: 'https://api.talvex.com/realms/live',
  API_TEST_URL: 'https://api.talvex.com/realms/test',
  CMS_URL: 'https://cms.talvexstudios.com',
  SITE_URL: 'https://talvex.com',
};

function loadSettings(): typeof productionSettings {
  const path = process.env.TALVEX_INTERFACE_SETTINGS;
  if (!path) return productionSettings;
  const parsed = JSON.parse(readFileSync(path, 'utf8')) as Partial<typeof productionSettings>;
  const merged = { ...productionSettings };
  for (const key of Object.keys(productionSettings) as (keyof typeof productionSettings)[]) {
    const value = parsed[key];
    if (typeof value === 'string') merged[key] = value;
  }
  return merged;
}

export default defineConfig({
  base: './',
  publicDir: false,
  plugins: [react()],
  define: {
    __TALVEX_SETTINGS__: JSON.stringify(loadSettings()),
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    cssCodeSplit: false,
    assetsInlineLimit: Number.MAX_SAFE_INTEGER,
    modulePreload: false,
    rolldownOptions: {
      output: {
        codeSplitting: false,
        entryFileNames: 'assets/app.js',
        chunkFileNames: 'assets/app-[name].js',
        assetFileNames: (info) => (info.names?.some((n) => n.endsWith('.css')) ? 'assets/app.css' : 'assets/[name][extname]'),
      },
    },
  },
  test: {
    environment: 'node',
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    restoreMocks: true,
  },
});
