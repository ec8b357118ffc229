#!/usr/bin/env bash
# Restores the WebView2 SDK (NuGet package Microsoft.Web.WebView2) into <dest> with the dotnet
# CLI, the one route to NuGet that the build machines have. The package stays in the build
# folder; it is Microsoft's to ship, not ours to commit.
#
#   scripts/fetch-webview2-sdk.sh <dest> [version]
# Prints the package folder (holding build/native/include/WebView2.h) on success.
set -euo pipefail

dest=${1:?usage: fetch-webview2-sdk.sh <dest> [version]}
version=${2:-1.0.3719.77}
package=microsoft.web.webview2
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
root="$dest/$package/$version"

if [ ! -f "$root/build/native/include/WebView2.h" ]; then
  command -v dotnet >/dev/null || { echo "fetch-webview2-sdk: dotnet CLI not found" >&2; exit 1; }
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  # A throw-away project whose only purpose is the package reference; restore needs no SDK
  # workload beyond the CLI itself.
  cat >"$work/fetch.csproj" <<CSPROJ
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup>
    <TargetFramework>netstandard2.0</TargetFramework>
  </PropertyGroup>
  <ItemGroup>
    <PackageReference Include="Microsoft.Web.WebView2" Version="$version" />
  </ItemGroup>
</Project>
CSPROJ
  DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 \
    dotnet restore "$work/fetch.csproj" --packages "$dest" >"$work/restore.log" 2>&1 || {
    cat "$work/restore.log" >&2
    echo "fetch-webview2-sdk: restore of Microsoft.Web.WebView2 $version failed" >&2
    exit 1
  }
fi

for needed in build/native/include/WebView2.h build/native/x64/WebView2Loader.dll; do
  [ -f "$root/$needed" ] || { echo "fetch-webview2-sdk: $root/$needed is missing" >&2; exit 1; }
done
echo "$root"
