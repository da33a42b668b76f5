// Lint for the page script. Lives beside the npm packages it needs; points at ../../ui.
import js from "@eslint/js";
import globals from "globals";

export default [
    {
        basePath: "../..",
        files: ["ui/**/*.js"],
        ...js.configs.recommended,
        languageOptions: {
            ecmaVersion: 2022,
            sourceType: "script",
            globals: { ...globals.browser },
        },
        rules: {
            ...js.configs.recommended.rules,
            eqeqeq: ["error", "smart"],
            "no-unused-vars": ["error", { args: "none" }],
        },
    },
];
