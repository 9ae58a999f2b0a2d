// The built pacs-server on its own configuration, folders and ports, on a
// fresh database; filled with storescu as a modality would.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { TestDatabase } from './database.mjs';
import { freePort, startTool, stopTool, tool } from './services.mjs';

export const sourceDir = resolve(new URL('../../..', import.meta.url).pathname);

export class PacsServer {
  // dicomweb: the DICOMweb service runs too; extraSettings: more lines of
  // the [http_server] section.
  constructor({ driver = 'QPSQL', sessionTimeout = 600, dicomweb = false, extraSettings = '' } = {}) {
    this.dicomweb = dicomweb;
    this.extraSettings = extraSettings;
    this.binary = process.env.PACS_SERVER_BINARY || join(sourceDir, 'build', 'app', 'pacs-server');
    this.database = new TestDatabase(driver, sourceDir);
    this.sessionTimeout = sessionTimeout;
    this.folder = mkdtempSync(join(tmpdir(), 'pacs-web-'));
    this.storage = join(this.folder, 'storage');
    this.aeTitle = 'PACS_WEB';
    this.login = 'admin';
    this.password = 'web&admin=1';
  }

  get origin() { return `http://127.0.0.1:${this.httpPort}`; }
  get dicomwebOrigin() { return `http://127.0.0.1:${this.dicomwebPort}`; }

  async setUp({ moveDestinationPort = 0 } = {}) {
    mkdirSync(this.storage, { recursive: true });
    await this.database.create();
    await this.database.sql(`INSERT INTO DICOM_STORAGE_DEVICES (STORAGE_PATH, ENABLED, FREE_SPACE) VALUES ('${this.storage}', 1, 50000)`);
    await this.database.sql("INSERT INTO AE_TITLES (AE_TITLE, DESCRIPTION, IP, PORT, RIGHTS, TITLE_TYPE) "
      + "VALUES ('STORESCU', 'sender', '127.0.0.1', 0, 15, 1)");
    if (moveDestinationPort) {
      await this.database.sql("INSERT INTO AE_TITLES (AE_TITLE, DESCRIPTION, IP, PORT, RIGHTS, TITLE_TYPE) "
        + `VALUES ('STORESCP', 'archive copy', '127.0.0.1', ${moveDestinationPort}, 0, 1)`);
    }
  }

  async writeConfiguration() {
    this.httpPort = await freePort();
    this.storePort = await freePort();
    const ports = await Promise.all(Array.from({ length: 7 }, freePort));
    this.dicomwebPort = ports[0];
    const ini = `${this.database.section()}
[web_admin]
login=${this.login}
password=${this.password}
session_timeout=${this.sessionTimeout}

[compression]
level=0
compress_after=0

[autoremove]
store_days=0

[storage]
dcm_temporary_folder=${this.folder}/tmp

[logger]
files_path=${this.folder}/logs
level=INFO

[http_server]
port=${this.httpPort}
${this.extraSettings}

[wado]
study_web_service\\enabled=${this.dicomweb}
study_web_service\\port=${ports[0]}

[dicom]
ae_title=${this.aeTitle}
tls\\certs_path=${this.folder}/certs
store_service\\unsecure\\enabled=true
store_service\\unsecure\\port=${this.storePort}
mwl_service\\unsecure\\enabled=false
mwl_service\\unsecure\\port=${ports[1]}
ups_service\\unsecure\\enabled=false
ups_service\\unsecure\\port=${ports[2]}
store_service\\secure\\port=${ports[3]}
mwl_service\\secure\\port=${ports[4]}
ups_service\\secure\\port=${ports[5]}
`;
    this.config = join(this.folder, 'server.ini');
    writeFileSync(this.config, ini);
  }

  // Starts the server; a port taken meanwhile by another program: again.
  async start({ sessionTimeout } = {}) {
    if (sessionTimeout !== undefined) this.sessionTimeout = sessionTimeout;
    for (let attempt = 0; attempt < 5; ++attempt) {
      await this.writeConfiguration();
      const runtime = join(this.folder, 'run');
      mkdirSync(runtime, { recursive: true, mode: 0o700 });
      this.process = startTool(this.binary, ['-c', this.config], { env: { ...process.env, PACS_RUNTIME_DIR: runtime } });
      if (await this.waitFor(`HttpService: listening on port ${this.httpPort}`) && await this.answers()) return;
      await stopTool(this.process);
    }
    throw new Error(`pacs-server did not start:\n${this.process.output}`);
  }

  async waitFor(text, timeoutMs = 60000) {
    const end = Date.now() + timeoutMs;
    while (Date.now() < end) {
      if (this.process.output.includes(text)) return true;
      if (this.process.exitCode !== null) return false;
      await new Promise((r) => setTimeout(r, 50));
    }
    return false;
  }

  async answers() {
    for (let attempt = 0; attempt < 100; ++attempt) {
      try {
        if ((await fetch(`${this.origin}/robots.txt`)).ok) return true;
      } catch { /* not yet */ }
      await new Promise((r) => setTimeout(r, 100));
    }
    return false;
  }

  async stop() {
    if (this.process) await stopTool(this.process);
  }

  async tearDown() {
    await this.stop();
    await this.database.drop();
    rmSync(this.folder, { recursive: true, force: true });
  }

  async store(files, options = []) {
    return tool('storescu', [...options, '-aet', 'STORESCU', '-aec', this.aeTitle, '127.0.0.1', String(this.storePort),
      ...files]);
  }
}
