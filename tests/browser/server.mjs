// The real server for the browser test and the start page's screenshots:
// `korimo --console` on a free loopback port, in a temporary folder holding
// a copy of the repository's root/, driven through its console.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Starts the server with `args` (more options); resolves once its listener
// is open. stepMs bounds every wait for its output.
export async function startKorimo(bin, stepMs, args = []) {
  fs.accessSync(bin, fs.constants.X_OK);
  const workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'korimo-browser-'));
  fs.cpSync(path.join(repoRoot, 'root'), path.join(workDir, 'root'), { recursive: true });
  const port = await freePort();
  const child = spawn(bin, ['--console', '--port', String(port), ...args], { cwd: workDir, stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  child.on('error', (e) => { out += `${e}\n`; });
  child.stdin.on('error', () => {});  // a server that ended early shows in its exit
  // Last resort if the runner dies with the server still up.
  const kill = () => { if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL'); };
  process.on('exit', kill);

  const server = {
    base: `http://127.0.0.1:${port}`,
    port,
    // All it has written so far (console lines in UTF-8, errors).
    get output() { return out; },

    // Resolves with the output from `from` on once it matches re; rejects
    // when the server ends first or the step limit runs out.
    waitForOutput(re, from = 0) {
      return new Promise((resolve, reject) => {
        const check = () => {
          if (re.test(out.slice(from))) {
            done();
            resolve(out.slice(from));
          }
        };
        const onExit = (code) => {
          done();
          reject(new Error(`korimo ended (status ${code}) before ${re}:\n${out}`));
        };
        const timer = setTimeout(() => {
          done();
          reject(new Error(`no ${re} from korimo within ${stepMs} ms:\n${out.slice(from)}`));
        }, stepMs);
        const done = () => {
          clearTimeout(timer);
          child.stdout.off('data', check);
          child.off('exit', onExit);
        };
        child.stdout.on('data', check);
        child.once('exit', onExit);
        check();
      });
    },

    // Runs console commands, then /show; resolves with the output they gave
    // once /show has answered (the console runs its commands in order).
    operator(...commands) {
      const from = out.length;
      child.stdin.write([...commands, '/show', ''].join('\n'));
      return server.waitForOutput(/^Active: (yes|no)$/m, from);
    },

    // The chat view's bytes, as the server sends them.
    chatViewBytes() {
      return new Promise((resolve, reject) => {
        const chunks = [];
        const s = net.connect(port, '127.0.0.1', () => s.end('GET /scripts/status.cgi HTTP/1.0\r\n\r\n'));
        s.setTimeout(stepMs, () => s.destroy(new Error('no chat view within the step limit')));
        s.on('data', (d) => chunks.push(d));
        s.on('error', reject);
        s.on('end', () => {
          const all = Buffer.concat(chunks);
          resolve(all.subarray(all.indexOf('\r\n\r\n') + 4));
        });
      });
    },

    // Posts `fields` (name -> ASCII value) as a browser's form would, from
    // no page (no Origin); resolves with the whole answer.
    post(fields) {
      const body = Object.entries(fields).map(([k, v]) => `${k}=${encodeURIComponent(v)}`).join('&');
      return new Promise((resolve, reject) => {
        const chunks = [];
        const s = net.connect(port, '127.0.0.1', () => s.end('POST /scripts/append.cgi HTTP/1.0\r\n'
          + `Content-Type: application/x-www-form-urlencoded\r\nContent-Length: ${body.length}\r\n\r\n${body}`));
        s.setTimeout(stepMs, () => s.destroy(new Error('no answer to a post within the step limit')));
        s.on('data', (d) => chunks.push(d));
        s.on('error', reject);
        s.on('end', () => resolve(Buffer.concat(chunks).toString('latin1')));
      });
    },

    // Ends it with /quit (SIGKILL after 5 s) and removes its folder.
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        await new Promise((resolve) => {
          const timer = setTimeout(kill, 5000);
          child.once('exit', () => {
            clearTimeout(timer);
            resolve();
          });
          try {
            child.stdin.end('/quit\n');
          } catch {
            kill();
          }
        });
      }
      process.off('exit', kill);
      fs.rmSync(workDir, { recursive: true, force: true });
    },
  };
  // The listener is open before the console reads its first command.
  await server.operator();
  return server;
}

// Headless Chromium as both the test and the screenshots run it.
export const chromiumOptions = (stepMs) => ({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
  ],
  timeout: stepMs,
});
