// Deployment constants of the page. CMake passes its cache variables as these environment
// variables; a bare `npm run build` (no variable set at all) falls back to the same local
// reference service values as the CMake defaults in ../CMakeLists.txt, which stay the one
// place where they are chosen for real builds.
export const LOCAL_DEFAULTS = {
  VITE_API_ORIGIN: "https://localhost:47820",
  VITE_AUTH_URL: "https://localhost:47820",
  VITE_AUTH_PUBLIC_KEY:
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJpc3MiOiJob3VyZ2xhZGUiLCJyZWYiOiJob3VyZ2xhZGVsb2NhbHh4eHh4Iiwicm9sZSI6ImFub24iLCJpYXQiOjE3NjU4MDAwMDAsImV4cCI6MjA4MTE2MDAwMH0.hKGvdWdlsWSYHzeoCey7Jp3zeflccGy46GH84JZyvVs",
  VITE_PRIVACY_URL: "https://localhost:47820/privacy",
  VITE_TERMS_URL: "https://localhost:47820/terms",
  VITE_SUPPORT_URL: "https://localhost:47820/support",
} as const;

/** The platform the page is built for; it picks the texts that name where the login is kept. */
export type Platform = "linux" | "macos";

export function buildPlatform(env: Record<string, string | undefined>): Platform {
  const given = env.VITE_PLATFORM;
  if (given === undefined || given === "") return "linux";
  if (given === "linux" || given === "macos") return given;
  throw new Error(`Page build: VITE_PLATFORM must be linux or macos, not ${given}`);
}

export type ConstantName = keyof typeof LOCAL_DEFAULTS;
export type BuildConstants = Record<ConstantName, string>;

const NAMES = Object.keys(LOCAL_DEFAULTS) as ConstantName[];

function isHttpsUrl(value: string): boolean {
  try {
    return new URL(value).protocol === "https:";
  } catch {
    return false;
  }
}

/**
 * Picks the build constants from the environment. With none of them set the local defaults
 * apply; with only some set the build stops and names the missing ones, so a half-configured
 * deployment never ships pointing partly at the local service.
 */
export function buildConstants(env: Record<string, string | undefined>, strict: boolean): BuildConstants {
  const given = NAMES.filter((name) => env[name] !== undefined);
  if (given.length === 0) return { ...LOCAL_DEFAULTS };
  const missing = NAMES.filter((name) => !env[name]);
  if (missing.length > 0) {
    throw new Error(`Page build: missing build constant(s) ${missing.join(", ")}`);
  }
  const constants = Object.fromEntries(NAMES.map((name) => [name, env[name] as string])) as BuildConstants;
  if (strict) {
    const notHttps = NAMES.filter((name) => name !== "VITE_AUTH_PUBLIC_KEY" && !isHttpsUrl(constants[name]));
    if (notHttps.length > 0) throw new Error(`Page build: not an https URL: ${notHttps.join(", ")}`);
  }
  return constants;
}
