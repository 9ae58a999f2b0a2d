// Settings of the shared test services (environment first, else the env file
// that scripts/test-services writes), free ports, and running tools.
import { execFile, spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { promisify } from 'node:util';

const run = promisify(execFile);

export function serviceSetting(name) {
  if (process.env[name]) return process.env[name];
  const file = `${process.env.PACS_TEST_SERVICES_DIR || '/tmp/pacs-test-services'}/env`;
  if (!existsSync(file)) return '';
  const line = readFileSync(file, 'utf8').split('\n').find((l) => l.startsWith(`export ${name}=`));
  return line ? line.slice(`export ${name}=`.length).replace(/^"|"$/g, '') : '';
}

// A free port below the kernel's ephemeral range, picked at random.
export async function freePort() {
  for (;;) {
    const port = 20000 + Math.floor(Math.random() * 12000);
    const free = await new Promise((resolve) => {
      const probe = createServer();
      probe.once('error', () => resolve(false));
      probe.listen(port, '0.0.0.0', () => probe.close(() => resolve(true)));
    });
    if (free) return port;
  }
}

export async function tool(program, args, options = {}) {
  const { stdout, stderr } = await run(program, args, {
    maxBuffer: 64 * 1024 * 1024, env: { ...process.env, TCP_NODELAY: '1', ...options.env }, ...options,
  });
  return stdout + stderr;
}

export function startTool(program, args, options = {}) {
  const child = spawn(program, args, { env: { ...process.env, TCP_NODELAY: '1' }, stdio: ['ignore', 'pipe', 'pipe'], ...options });
  child.output = '';
  child.stdout.on('data', (chunk) => { child.output += chunk; });
  child.stderr.on('data', (chunk) => { child.output += chunk; });
  return child;
}

export async function stopTool(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 30000);
  await ended;
  clearTimeout(timer);
}

// Debian's chromium binary (not its wrapper script), or null.
export function chromiumPath() {
  for (const path of [process.env.PACS_CHROMIUM, '/usr/lib/chromium/chromium', '/usr/bin/chromium']) {
    if (path && existsSync(path)) return path;
  }
  return null;
}
