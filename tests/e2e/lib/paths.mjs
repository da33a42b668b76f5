// Where the build and the sources are; CTest passes both, a hand run falls back to the defaults.
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = process.env.KX_SOURCE_DIR || path.resolve(here, "../../..");
export const BUILD_DIR = process.env.KX_BUILD_DIR || path.join(SOURCE_DIR, "build");
export const UI_DIR = path.join(SOURCE_DIR, "ui");
export const SERVER_BIN = path.join(BUILD_DIR, "server", "kestrix-server");
export const HOST_BIN = path.join(BUILD_DIR, "host", "kestrix-station");
export const NETDELAY_BIN = path.join(BUILD_DIR, "tests", "e2e", "kx-netdelay");
