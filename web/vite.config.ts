/// <reference types="vitest/config" />
import { readFileSync } from "node:fs";
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { syncEncryptionKeyFrom } from "./src/buildSettings";

const syncEncryptionKey = syncEncryptionKeyFrom(process.env, (path) => readFileSync(path, "utf8"));

export default defineConfig({
  plugins: [react(), tailwindcss()],
  define: {
    __SYNC_ENCRYPTION_KEY__: JSON.stringify(syncEncryptionKey),
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // Every asset is its own file: the shell's table maps paths to bodies.
    assetsInlineLimit: 0,
    sourcemap: false,
  },
  test: {
    environment: "happy-dom",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    restoreMocks: true,
  },
});
