// A fresh database with the schema installed on the test PostgreSQL or
// MariaDB server, as tests/support/TestDatabase makes them.
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { serviceSetting, tool } from './services.mjs';

export class TestDatabase {
  constructor(driver, sourceDir) {
    this.driver = driver;
    this.sourceDir = sourceDir;
    const prefix = driver === 'QPSQL' ? 'PACS_TEST_PG_' : 'PACS_TEST_MYSQL_';
    this.host = serviceSetting(`${prefix}HOST`);
    this.port = Number(serviceSetting(`${prefix}PORT`));
    this.user = serviceSetting(`${prefix}USER`);
    this.password = serviceSetting(`${prefix}PASSWORD`);
    this.name = `pacs_w${process.pid}_${randomBytes(3).toString('hex')}`;
  }

  get isPostgreSql() { return this.driver === 'QPSQL'; }

  client(database, extra = []) {
    if (this.isPostgreSql) {
      return ['psql', ['-X', '-q', '-w', '-v', 'ON_ERROR_STOP=1', '-h', this.host, '-p', String(this.port), '-U', this.user,
        '-d', database, '-At', ...extra], { env: { PGPASSWORD: this.password, PGCONNECT_TIMEOUT: '10' } }];
    }
    return ['mariadb', ['--no-defaults', '--batch', '--skip-column-names', '-h', this.host, '-P', String(this.port),
      '-u', this.user, '--default-character-set=utf8mb4', ...(database ? [database] : []), ...extra], { env: { MYSQL_PWD: this.password } }];
  }

  async sql(statement, database = this.name) {
    const [program, args, options] = this.client(database, [this.isPostgreSql ? '-c' : '-e', statement]);
    return (await tool(program, args, options)).trim();
  }

  async create() {
    const create = this.isPostgreSql
      ? `CREATE DATABASE ${this.name} TEMPLATE template0 ENCODING 'UTF8'`
      : `CREATE DATABASE ${this.name} CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci`;
    await this.sql(create, this.isPostgreSql ? 'postgres' : '');
    const script = join(this.sourceDir, 'database', 'schema', this.isPostgreSql ? 'postgresql.sql' : 'mysql.sql');
    if (this.isPostgreSql) {
      const [program, args, options] = this.client(this.name, ['-f', script]);
      await tool(program, args, options);
    } else {
      const [program, args, options] = this.client(this.name);
      const { spawnSync } = await import('node:child_process');
      const result = spawnSync(program, args, { input: readFileSync(script), env: { ...process.env, ...options.env } });
      if (result.status !== 0) throw new Error(`schema: ${result.stderr}`);
    }
  }

  async drop() {
    const drop = this.isPostgreSql ? `DROP DATABASE IF EXISTS ${this.name} WITH (FORCE)` : `DROP DATABASE IF EXISTS ${this.name}`;
    await this.sql(drop, this.isPostgreSql ? 'postgres' : '').catch(() => {});
  }

  section() {
    return `[database]\ndriver=${this.driver}\naddress=${this.host}\nport=${this.port}\nname=${this.name}\n`
      + `user=${this.user}\npass=${this.password}\nmax_connections_number=20\n`;
  }
}
