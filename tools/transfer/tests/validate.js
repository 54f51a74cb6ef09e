// The Khronos glTF validator on one file: prints its issues as JSON lines
// {"severity": 0 error .. 3 hint, "code", "pointer", "message"}, then exits
// 0, or 3 when the validator itself cannot be found or run.
// The package is found where tools/install-deps.sh installs it (npm's
// global folder), or at QUORVEL_GLTF_VALIDATOR.
"use strict";
const fs = require("fs");
const path = require("path");
const { execSync } = require("child_process");

function validatorModule() {
    const where = process.env.QUORVEL_GLTF_VALIDATOR ||
        path.join(execSync("npm root -g", { encoding: "utf8" }).trim(), "gltf-validator");
    return require(where);
}

let validator;
try {
    validator = validatorModule();
} catch (e) {
    console.error("the glTF validator (npm package gltf-validator) is not installed: " + e.message);
    process.exit(3);
}
const file = process.argv[2];
const data = fs.readFileSync(file);
validator.validateBytes(new Uint8Array(data), {
    uri: file,
    maxIssues: 0,
    externalResourceFunction: (uri) => new Promise((resolve, reject) => {
        fs.readFile(path.resolve(path.dirname(file), decodeURIComponent(uri)), (err, bytes) => {
            if (err) reject(err.toString());
            else resolve(new Uint8Array(bytes));
        });
    }),
}).then((report) => {
    for (const m of report.issues.messages)
        console.log(JSON.stringify({ severity: m.severity, code: m.code, pointer: m.pointer || "", message: m.message }));
}, (error) => {
    console.error("the glTF validator failed: " + error);
    process.exit(3);
});
