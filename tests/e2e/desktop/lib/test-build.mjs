// The desktop suites point the program at the doubles through settings that only a build
// with the test hooks reads. Run on any other build they would test the real services, or
// nothing at all, so they refuse to run rather than pass by skipping.
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { buildDir } from './driver.mjs';

export function isTestBuild(dir = buildDir) {
  const cache = join(dir, 'CMakeCache.txt');
  return existsSync(cache) && /^QUENVIK_TEST_HOOKS:BOOL=(ON|1|TRUE)$/m.test(readFileSync(cache, 'utf8'));
}

// Throws unless `dir` is a build configured with -DQUENVIK_TEST_HOOKS=ON.
export function requireTestBuild(dir = buildDir) {
  if (!isTestBuild(dir)) {
    throw new Error(`${dir} is not a test build (configure it with -DQUENVIK_TEST_HOOKS=ON); run these tests on build-test/ (make test-desktop)`);
  }
}
